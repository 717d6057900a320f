// trv-update: the updater without a window, for scripts and service benches.
// The same engine, strings, discovery and MIDI backend as the window; units are
// named by where they are plugged in, and every connected unit can be updated
// at once (update --all).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/access_texts.h"
#include "app/cli/bench_update.h"
#include "app/cli/cli_feedback.h"
#include "app/cli/exit_codes.h"
#include "app/cli/history.h"
#include "app/cli/json_reader.h"
#include "app/cli/json_text.h"
#include "app/cli/leak_checked_exit.h"
#include "app/cli/operation_run.h"
#include "app/cli/signals.h"
#include "app/cli/text_table.h"
#include "app/cli/unit_job.h"
#include "app/cli/units.h"
#include "app/device_discovery.h"
#include "app/instance_number.h"
#include "app/scan_verdict.h"
#include "engine/region_table.h"
#include "engine/updater_core.h"
#include "midi/system_service.h"
#include "platform/clock.h"
#include "platform/instance_lock.h"
#include "res/embedded_images.h"
#include "res/strings.h"
#include "res/version_info.h"

#ifndef TRV_PACKAGE_VERSION
// A build can define TRV_PACKAGE_VERSION itself; this value only stands in when it does not. It is
// the first number --version prints, separate from the versions of the firmware images.
#define TRV_PACKAGE_VERSION "1.0.0"
#endif

namespace {

// How long the program may take to end once its command is done or interrupted,
// even when the MIDI server no longer answers a library's close.
constexpr int64_t kTeardownLimitMs = 5000;

// The command line as Parse leaves it. An empty device and instance 0 mean "not given", and the
// later checks rely on that: Parse counts them to find how many ways of choosing units were used,
// and Run picks its branch by them. Neither value can come from the user, because Parse refuses an
// empty id and any number below 1.
struct Options {
    std::string command;
    std::string device;  // --device ID
    int instance = 0;    // --instance N; 0: none
    bool all = false;
    bool json = false;
    bool yes = false;
    bool reinstall = false;
    bool versions = false;
    bool confirmOnStdin = false;
    bool help = false;
    bool version = false;
};

// main prints this through a %s, followed by the JSON help and the exit code table, so a percent
// sign in the text would need no escaping. Several numbers here repeat values kept elsewhere and
// have to change together with them: the range 1-20 goes with kMaxInstances and Parse's error
// text, and the 5 s bound goes with kTeardownLimitMs.
const char* const kUsage =
    "usage: trv-update list [--versions] [--instance N] [--json]\n"
    "       trv-update versions [--device ID | --instance N] [--json]\n"
    "       trv-update update [--device ID | --instance N | --all] [--yes] [--reinstall]\n"
    "                         [--json [--confirm-on-stdin]]\n"
    "       trv-update history [--json]\n"
    "       trv-update help | --help | --version\n"
    "\n"
    "Updates the firmware of MERQ TRV-62 units over their MIDI ports, as the\n"
    "Updater window does, without a window: one unit, or every connected unit at\n"
    "once.\n"
    "\n"
    "commands:\n"
    "  list      a table of the connected units: each one's id, the device name it\n"
    "            answers to and that name's copy number, whether another updater\n"
    "            has it (\"in use\"), and its ports; with --versions also BOOT, SUB\n"
    "            and MAIN as each free unit has them (a version check of each).\n"
    "            The id stays the same while the unit stays in the same socket: on\n"
    "            ALSA \"usb:\" and the USB path of its sound card (\"usb:3-1.4\"), or\n"
    "            \"seq:\" and the sequencer client:port it is updated through where\n"
    "            the card has none; on JACK \"jack:\" and the client of its ports\n"
    "  versions  the versions of BOOT, SUB and MAIN on a unit, each beside the\n"
    "            version this program writes (changes nothing)\n"
    "  update    looks first (the unit's identity and versions, the version\n"
    "            check's exchange), then asks, naming what changes (\"MAIN 1.02 ->\n"
    "            1.10\"), then erases MAIN and writes it (the update's exchange,\n"
    "            from its identity request). A unit that has this program's\n"
    "            firmware already is left alone (exit status 0), unless --reinstall\n"
    "  history   the updates this command line has run, oldest first: time, unit,\n"
    "            MAIN before and after, result, seconds\n"
    "  help      this text\n"
    "\n"
    "which unit: versions and update work with the unit --device ID names; with\n"
    "--instance N with the unit whose ports carry the device name of copy N of\n"
    "the updater (\"MERQ TRV-62\" for 1, \"MERQ TRV-62 (N)\" from 2 on), as that\n"
    "copy of the window finds it, holding that copy's instance number meanwhile;\n"
    "with neither, with the one unit connected (with several: exit status 4).\n"
    "A unit another updater has open (a window or a command line, of any user, in\n"
    "any namespace that shares the MIDI system) is \"in use\": exit status 14,\n"
    "never another unit in its place. update --all updates every unit at once.\n"
    "\n"
    "options:\n"
    "  --device ID     the unit with this id (trv-update list shows them)\n"
    "  --instance N    the unit named for copy N of the updater (1-20)\n"
    "  --all           update every connected unit side by side, each in a\n"
    "                  process of its own; a table that redraws in place on a\n"
    "                  terminal, a line per event otherwise, a summary table at\n"
    "                  the end; asks once, after every unit has been looked at,\n"
    "                  naming per unit the areas that change (MAIN 1.02 -> 1.10)\n"
    "  --yes           update without asking (needed off a terminal)\n"
    "  --reinstall     also write a unit that has this program's firmware already\n"
    "  --versions      list: read each free unit's versions too\n"
    "  --json          one JSON object per line for each event, for scripts\n"
    "  --confirm-on-stdin\n"
    "                  with --json, for a program that drives trv-update: the\n"
    "                  question is a \"question\" event, and the answer a line\n"
    "                  \"yes\" or \"no\" on standard input (how update --all asks)\n"
    "  --version       this program's version and those of the firmware it carries\n"
    "  --help          this text\n"
    "\n"
    "after a failure: where it came after the erase, MAIN is incomplete, and the\n"
    "program says so: running the update again restores it. A time-out says what\n"
    "was waited for.\n"
    "\n"
    "history: each update appends one JSON line (time, unit, name, identity,\n"
    "versions before and after, result, exit status, message, seconds) to\n"
    "$XDG_STATE_HOME/trv-updater/history.jsonl, or where that is not set (or not\n"
    "the user's own) to ~/.local/state/trv-updater/history.jsonl in the home the\n"
    "password database gives the effective user; each folder on the way is\n"
    "opened without following links and must be the user's own, the file is\n"
    "mode 0600 and a regular file of the user's own (else refused: exit status\n"
    "12 for history); history --json prints the whole records, and says on\n"
    "stderr how many lines that are none it left out.\n"
    "\n"
    "signals: the first Ctrl-C (SIGINT) or SIGTERM closes the ports as the window\n"
    "does, so nothing more is sent to the device from that moment on, and ends the\n"
    "program within 5 s; a second one ends it at once (exit status 10). An update\n"
    "whose end frame had gone out is completed all the same (exit status 0).\n"
    "update --all passes the first one on to every unit, waits 6 s for them, then\n"
    "prints the summary with any unit still running as having no result (exit\n"
    "status 10); its own bound is 7 s. A closed terminal (SIGHUP)\n"
    "or a closed output pipe (SIGPIPE) does not stop an update: it finishes, and\n"
    "the exit status is its outcome's.\n"
    "\n";

// Reads the arguments in one pass, then checks the finished set, so options may stand before or
// after the command. On false, *error holds one line for main to print and *o may be half filled.
// Where an option is given twice, the later value wins.
bool Parse(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Fetches an option's value in either spelling: "--device X" takes the next argument and
        // moves i past it, so the loop does not read X as a command, while "--device=X" cuts the
        // value out of the argument itself. No value comes back when the option is the last
        // argument. Whatever follows is taken as it stands, even if it begins with a dash.
        const auto value = [&](const char* option) -> std::optional<std::string> {
            const std::string prefix = std::string(option) + "=";
            if (arg == option) return i + 1 < argc ? std::optional<std::string>(argv[++i]) : std::nullopt;
            if (arg.rfind(prefix, 0) == 0) return arg.substr(prefix.size());
            return std::nullopt;
        };
        if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--version" || arg == "-V") {
            o->version = true;
        } else if (arg == "--json") {
            o->json = true;
        } else if (arg == "--yes" || arg == "-y") {
            o->yes = true;
        } else if (arg == "--all") {
            o->all = true;
        } else if (arg == "--reinstall") {
            o->reinstall = true;
        } else if (arg == "--versions") {
            o->versions = true;
        } else if (arg == "--confirm-on-stdin") {
            o->confirmOnStdin = true;
        } else if (arg == "--device" || arg.rfind("--device=", 0) == 0) {
            // Both a missing value and an empty one ("--device=") are refused here. An empty id
            // would otherwise look to the rest of the program as if --device had not been given,
            // and another unit could be chosen instead.
            const std::optional<std::string> id = value("--device");
            if (!id || id->empty()) {
                *error = "--device takes a unit's id (trv-update list shows them)";
                return false;
            }
            o->device = *id;
        } else if (arg == "--instance" || arg.rfind("--instance=", 0) == 0) {
            // A missing value becomes empty text, so it fails the same test below as a bad number
            // does.
            const std::string text = value("--instance").value_or("");
            char* end = nullptr;
            const long n = std::strtol(text.c_str(), &end, 10);
            // The whole text must be the number: "12x" stops strtol at the x and is refused, and
            // so is empty text. A number too large for long comes back as LONG_MAX, which is above
            // the limit, so the narrowing to int below only sees 1 to kMaxInstances.
            if (text.empty() || *end != '\0' || n < 1 || n > kMaxInstances) {
                *error = "--instance takes a number from 1 to 20";
                return false;
            }
            o->instance = static_cast<int>(n);
        } else if (!arg.empty() && arg[0] != '-' && o->command.empty()) {
            // Only the first bare word becomes the command. A second one, an empty argument or an
            // unknown option ends in the error branch, so "update list" is refused at "list".
            o->command = arg;
        } else {
            *error = "unknown argument: " + arg;
            return false;
        }
    }
    // The word "help" is turned into the flag, so main has one case to handle for both spellings.
    if (o->command == "help") o->help = true;
    // Help and version skip the checks below, so they work with no command and with options that
    // would otherwise clash. An argument the loop could not read has already failed by this point,
    // even beside --help.
    if (o->help || o->version) return true;
    const std::string& c = o->command;
    if (c != "list" && c != "versions" && c != "update" && c != "history") {
        *error = c.empty() ? "no command given" : "unknown command: " + c;
        return false;
    }
    // Each way of choosing units adds one: "--device usb:3-1.4 --all" gives 2 and is refused, a
    // single choice gives 1, and 0 leaves Run to take the one connected unit or to report that
    // there are several.
    const int chosen = (o->device.empty() ? 0 : 1) + (o->instance != 0 ? 1 : 0) + (o->all ? 1 : 0);
    if (chosen > 1) {
        *error = "--device, --instance and --all each choose the units: give one of them";
        return false;
    }
    // This and the returns below use the comma operator: the message is stored first, then false
    // is returned. An option that does not fit the command is refused rather than ignored, so a
    // script does not believe it had an effect.
    if (o->all && c != "update") return *error = "--all is for update", false;
    if (!o->device.empty() && c != "versions" && c != "update") return *error = "--device is for versions and update", false;
    if ((o->yes || o->reinstall) && c != "update") return *error = "--yes and --reinstall are for update", false;
    if (o->versions && c != "list") return *error = "--versions is for list", false;
    // The answer on standard input belongs to a question sent as a JSON event, so this needs
    // update and --json, and it needs a single unit. With --yes given as well, the options pass,
    // but Run then asks nothing.
    if (o->confirmOnStdin && (c != "update" || !o->json || o->all)) {
        return *error = "--confirm-on-stdin is for update --json of one unit", false;
    }
    // --device and --all were already refused for history above, so --instance is the last choice
    // of unit left to test.
    if (c == "history" && o->instance != 0) return *error = "history takes no unit", false;
    return true;
}

// --version: the package's version and the built-in firmware images' versions.
void PrintVersion() {
    std::printf("trv-update %s (%s firmware updater)\nfirmware it carries:\n", TRV_PACKAGE_VERSION,
                versioninfo::kProductName);
    for (const int area : {AreaBoot, AreaSub, AreaMain}) {
        ImageView image;
        std::string version = "none";
        // The size is checked before the subtraction below, which for a shorter image would wrap
        // round and point outside it. Without a usable image the word "none" stays.
        if (FindImage(AreaImage(area), &image) && image.size >= kVersionFieldFromEnd) {
            version.assign(reinterpret_cast<const char*>(image.data + image.size - kVersionFieldFromEnd), 4);
        }
        // The array starts as zeros and has room for four characters and a terminator. An area
        // counts as written by update only if its version can be read and is not four blanks, so
        // an area can show a version here and still lack the "(written by update)" mark.
        char written[5] = "";
        const bool updates = ReadImageVersion(area, written) == 0 && std::string(written) != "    ";
        std::printf("  %-4s  %s%s\n", AreaLabel(area), version.c_str(), updates ? "  (written by update)" : "");
    }
}

// What outlives a command: the instance lock, the MIDI service and the core,
// torn down after the command has decided its exit status.
struct Session {
    // The order of the members matters: C++ destroys them from last to first, and the core holds
    // references to the service and to one of the two feedbacks, so it is declared after them.
    // main takes most of them down by hand in that same direction.
    std::unique_ptr<CliFeedback> feedback;
    // Held here and not in Run, so that copy N's number stays taken while main is still closing
    // the ports.
    platform::InstanceLock lock;
    std::unique_ptr<midi::MidiService> service;
    // list --versions: its checks' events go nowhere.
    std::FILE* quiet = nullptr;
    std::unique_ptr<CliFeedback> quietFeedback;
    std::unique_ptr<UpdaterCore> core;
};

// Reports a failure as an "error" event together with its line for people, and hands the exit
// status back so that callers can return it directly. main_incomplete is fixed at false, so this
// is only for failures before an erase; Run calls it only before it starts a unit's job, or after
// a list, which writes nothing.
int Fail(CliFeedback& feedback, const std::string& message, ExitCode code) {
    feedback.Event("error", {{"message", message}, {"detail", ""}, {"code", static_cast<int>(code)},
                             {"main_incomplete", false}},
                   message);
    return code;
}

// A unit's line for people: where its ports differ, both.
std::string PortsText(const Unit& unit) {
    const std::string out = PrintableText(unit.outName);
    return unit.inName == unit.outName ? out : out + " | " + PrintableText(unit.inName);
}

// Builds an object that has all three areas in a fixed order, whatever order the versions came in.
// An area with no entry gets an empty string, so a unit that was not checked still yields every
// key. With two entries for one area, the later one counts.
std::string VersionsJson(const std::vector<OperationEvents::AreaVersion>& versions) {
    std::string json = "{";
    for (const int area : {AreaBoot, AreaSub, AreaMain}) {
        std::string text;
        for (const auto& v : versions) {
            if (v.area == area) {
                // The version is raw characters, so its length is given explicitly and no
                // terminator is expected.
                text = v.erased ? "Erased" : std::string(reinterpret_cast<const char*>(v.device), sizeof v.device);
            }
        }
        // Only the opening brace is there before the first area, so a size above 1 means a comma
        // is due.
        if (json.size() > 1) json += ',';
        json += JsonString(AreaLabel(area)) + ":" + JsonString(text);
    }
    return json + "}";
}

// `usable`: false where the window's rule leaves the units unused, which are then
// sent nothing (no version reads either).
int List(const Options& o, Session& s, const UnitScan& scan, ExitCode found, const std::string& decision,
         bool usable) {
    CliFeedback& feedback = *s.feedback;
    std::vector<Unit> units = scan.units;
    // Copy N's list shows only the units that carry its number. This filter comes before
    // `versions` is sized, because the two vectors are read side by side by index from here on.
    if (o.instance != 0) std::erase_if(units, [&](const Unit& u) { return u.instance != o.instance; });
    // With --versions, a version check of each free unit, one after the other.
    std::vector<std::vector<OperationEvents::AreaVersion>> versions(units.size());
    // The core made here is kept in the session and not in this function, so main closes it with
    // the same steps as the core of an update.
    if (o.versions && usable) {
        s.quiet = std::fopen("/dev/null", "w");
        s.quietFeedback = std::make_unique<CliFeedback>(CliFeedback::Style::Json, s.quiet != nullptr ? s.quiet : stdout);
        s.core = std::make_unique<UpdaterCore>(*s.service, *s.quietFeedback);
        s.core->StartReceiver();
        // The ports as this core counts them: each unit by its id (a port that
        // came or went since the first look moves the numbers).
        const UnitScan again = ScanUnits(*s.service, s.core->m_midiOut, s.core->m_midiIn);
        // An interrupt ends the checks but not the listing: units not reached keep an empty
        // version list, shown as "-" in the table and as empty strings in JSON.
        for (size_t i = 0; i < units.size() && !cli_signals::Interrupted(); ++i) {
            const Unit* now = FindUnit(again, units[i].id);
            // A unit is skipped if either look found it in use, or if it has been unplugged in
            // between. The port numbers must come from `now`, since those in units[i] belong to
            // the earlier scan.
            if (units[i].inUse || now == nullptr || now->inUse) continue;
            const auto outcome = RunOperation(*s.core, *s.quietFeedback, false, now->outIndex, now->inIndex);
            // Versions are taken over only from a check that completed, so half an answer never
            // appears as a unit's versions. A check that failed leaves the gap and does not change
            // the exit status of the list.
            if (ExitCodeForOutcome(outcome) == kExitCompleted) versions[i] = s.quietFeedback->Versions();
        }
    }
    if (o.json) {
        for (size_t i = 0; i < units.size(); ++i) {
            const Unit& u = units[i];
            if (o.versions) {
                feedback.Event("unit",
                               {{"unit", u.id}, {"name", u.Name()}, {"instance", u.instance}, {"out", u.outName},
                                {"in", u.inName}, {"in_use", u.inUse}, CliFeedback::Field::Json("versions", VersionsJson(versions[i]))},
                               "");
            } else {
                feedback.Event("unit",
                               {{"unit", u.id}, {"name", u.Name()}, {"instance", u.instance}, {"out", u.outName},
                                {"in", u.inName}, {"in_use", u.inUse}},
                               "");
            }
        }
        // These two arrays name every port the scan saw, not just those that make units, so a
        // script can tell "no MIDI ports at all" from "ports, but no unit". The size test adds a
        // comma before each name but the first.
        std::string outs = "[", ins = "[";
        for (const auto& name : scan.ports.outWholeNames) outs += (outs.size() > 1 ? "," : "") + JsonString(name);
        for (const auto& name : scan.ports.inWholeNames) ins += (ins.size() > 1 ? "," : "") + JsonString(name);
        // The closing event, sent after the units, so a reader knows from it that the list is
        // complete and how many units came. Without --instance it reports copy 1 and that copy's
        // device name, the ones a first window would use.
        feedback.Event("list",
                       {{"units", static_cast<int>(units.size())}, {"instance", o.instance != 0 ? o.instance : 1},
                        {"device", DeviceNameFor(o.instance != 0 ? o.instance : 1)}, {"decision", decision},
                        CliFeedback::Field::Json("out_ports", outs + "]"), CliFeedback::Field::Json("in_ports", ins + "]"),
                        {"code", static_cast<int>(found)}},
                       "");
    } else if (!units.empty()) {
        std::vector<std::string> header = {"UNIT", "NAME", "COPY", "STATE"};
        // The version columns go between STATE and PORTS. Each row below adds its cells under the
        // same condition and in the same order, and the two have to stay in step.
        if (o.versions) header.insert(header.end(), {"BOOT", "SUB", "MAIN"});
        header.push_back("PORTS");
        TextTable table(header);
        for (size_t i = 0; i < units.size(); ++i) {
            const Unit& u = units[i];
            std::vector<std::string> row = {u.id, u.Name(), u.instance > 0 ? std::to_string(u.instance) : "-",
                                            u.inUse ? "in use by another updater" : "free"};
            if (o.versions) {
                for (const int area : {AreaBoot, AreaSub, AreaMain}) {
                    std::string text = "-";
                    for (const auto& v : versions[i]) {
                        if (v.area == area) {
                            text = v.erased ? "Erased" : PrintableText(std::string(reinterpret_cast<const char*>(v.device), 4));
                        }
                    }
                    row.push_back(text);
                }
            }
            row.push_back(PortsText(u));
            table.Row(row);
        }
        // The table gets one column less than the terminal has, for example 79 of 80. The max
        // keeps a width of 0 from becoming -1, which the cast to size_t would turn into a huge
        // number.
        std::fputs(table.Text(static_cast<size_t>(std::max(0, TerminalWidth(STDOUT_FILENO) - 1))).c_str(), stdout);
    }
    if (!o.json) {
        // With no units to show, one line says why: the copy's own decision under --instance, else
        // that there is no device. Below a table, a line appears only if the status is not
        // success, so a plain successful list ends with its table.
        if (units.empty()) std::printf("%s\n", o.instance != 0 ? decision.c_str() : texts::kNoDevice);
        else if (o.instance != 0 && found != kExitCompleted) std::printf("Copy %d: %s\n", o.instance, decision.c_str());
        else if (found != kExitCompleted) std::printf("%s\n", decision.c_str());
        for (const std::string& stray : scan.strayPorts) {
            std::printf("A port that carries the device name but makes no unit: \"%s\"\n", PrintableText(stray).c_str());
        }
    }
    return found;
}

// Prints the stored records without touching MIDI, which is why it also works while a unit is in
// use or no MIDI system runs. Messages about the file go to stderr, so that standard output holds
// nothing but records under --json.
int History(const Options& o) {
    std::vector<std::string> lines;
    std::string why;
    if (!ReadHistory(&lines, &why)) {
        std::fprintf(stderr, "trv-update: the history cannot be read (%s): %s\n", HistoryPath().c_str(), why.c_str());
        return kExitNoLockFolder;
    }
    // Only whole records: a line cut short (a full disk, an edit by hand) is left out, and said.
    const size_t read = lines.size();
    std::erase_if(lines, [](const std::string& line) {
        const std::optional<JsonValue> record = ParseJson(line);
        return !record || record->type != JsonValue::Type::Object;
    });
    if (lines.size() != read) {
        std::fprintf(stderr, "trv-update: %zu line%s of the history that %s no record left out (%s).\n",
                     read - lines.size(), read - lines.size() == 1 ? "" : "s", read - lines.size() == 1 ? "is" : "are",
                     HistoryPath().c_str());
    }
    if (o.json) {
        // The lines are printed as they were stored, not rebuilt from the parsed values, so fields
        // this program does not know pass through unchanged.
        for (const std::string& line : lines) std::printf("%s\n", line.c_str());
        return kExitCompleted;
    }
    if (lines.empty()) {
        std::printf("No update recorded yet (%s).\n", HistoryPath().c_str());
        return kExitCompleted;
    }
    TextTable table({"TIME", "UNIT", "NAME", "MAIN", "RESULT", "SECONDS"});
    for (const std::string& line : lines) {
        // Parsed a second time, but it needs no check: the filter above kept only lines that parse
        // to an object, which is what makes the uses of record-> below valid.
        const std::optional<JsonValue> record = ParseJson(line);
        // The time as the local clock shows it.
        std::string when = record->String("time");
        std::tm utc{};
        // The record's time is UTC, so it goes through timegm and not mktime, which would read it
        // as local time. Two hours ahead of UTC, a stored 12:00:00 shows as 14:00:00. Text in
        // another form is shown as it is.
        if (strptime(when.c_str(), "%Y-%m-%dT%H:%M:%SZ", &utc) != nullptr) {
            const std::time_t t = timegm(&utc);
            std::tm local{};
            localtime_r(&t, &local);
            char text[32];
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
            when = text;
        }
        const JsonValue* before = record->Member("before");
        const JsonValue* after = record->Member("after");
        const std::string from = before ? PrintableText(before->String("MAIN")) : "";
        const std::string to = after ? PrintableText(after->String("MAIN")) : "";
        // One version when nothing changed, as after a reinstall ("1.10"), else both with an arrow
        // between them, as from 1.02 to 1.10. A record that has neither leaves the cell blank.
        const std::string main = from == to ? from : from + " " + Arrow() + " " + to;
        std::string result = record->String("result");
        const int code = static_cast<int>(record->Number("code"));
        if (code != 0) result += " (exit " + std::to_string(code) + ")";
        table.Row({when, record->String("unit"), record->String("name"), main, result,
                   FormatText("%.1f", record->Number("seconds"))});
    }
    std::fputs(table.Text(static_cast<size_t>(std::max(0, TerminalWidth(STDOUT_FILENO) - 1))).c_str(), stdout);
    return kExitCompleted;
}

// The window's rule, worded for a terminal: the window says it in its status
// field and what to do in its tooltip ("... then press Rescan Device").
constexpr const char* kLoneOutputLine = "Device found, but its input is the only MIDI output port: not used.";

// A full sequencer, worded for a terminal: the window says it shorter in its
// status field (access_texts::kSequencerFullShort) and at length in its tooltip.
constexpr const char* kSequencerFullLine =
    "No free MIDI client (/dev/snd/seq is full): close a MIDI program, then restart.";

// The command's words for what the scan found, and the exit status that goes with
// it: the window's texts, on one line; of "Device found. Ready for update." the
// first line alone, since the command line still looks at the unit and asks
// before it writes.
ExitCode Decision(const ScanVerdict& verdict, std::string* text) {
    switch (verdict.kind) {
        case ScanVerdict::Kind::Ready: *text = FirstLine(texts::kDeviceFound); return kExitCompleted;
        case ScanVerdict::Kind::LoneOutput:
            // The window leaves Execute disabled here: the device's input is
            // the only MIDI output, which the updater reads as no device.
            *text = kLoneOutputLine;
            return kExitNoDevice;
        case ScanVerdict::Kind::SeveralDevices:
            *text = OneLine(texts::kMultipleDevices);
            return kExitSeveralDevices;
        case ScanVerdict::Kind::NoMidiAccess: *text = texts::kNoDevice; return kExitMidiAccess;
        // No client to open a port with: as a port that would not open.
        case ScanVerdict::Kind::SequencerFull: *text = texts::kNoDevice; return kExitPortError;
        case ScanVerdict::Kind::NoDevice: break;
    }
    *text = texts::kNoDevice;
    return kExitNoDevice;
}

// Settles which unit is meant and whether it may be used, then hands over to List, to the update
// of all units or to the job for one. Whatever must outlive the command is put into the session,
// since main closes the ports only after this has returned. `self` is the path the children of
// update --all are started from.
int Run(const Options& o, Session& s, const char* self) {
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    const CliFeedback::Style style =
        o.json ? CliFeedback::Style::Json : terminal ? CliFeedback::Style::Terminal : CliFeedback::Style::Plain;
    s.feedback = std::make_unique<CliFeedback>(style, stdout, TerminalWidth(STDOUT_FILENO));
    CliFeedback& feedback = *s.feedback;
    if (o.command == "history") return History(o);

    // The update asks first, on a terminal; without one it never waits for an answer.
    if (o.command == "update" && !o.yes && !o.confirmOnStdin && isatty(STDIN_FILENO) == 0) {
        std::fprintf(stderr, "trv-update: not on a terminal: add --yes to update without asking\n");
        return kExitUsage;
    }
    // --instance N acts as copy N: its number is held as the window's copy holds it.
    if (o.instance != 0 && o.command != "list") {
        const platform::InstanceLock::Result taken = s.lock.Create(InstanceName(o.instance));
        if (taken == platform::InstanceLock::Result::NoPrivateFolder) {
            return Fail(feedback, access_texts::kNoLockFolder, kExitNoLockFolder);
        }
        if (taken != platform::InstanceLock::Result::Created) {
            return Fail(feedback, "Instance " + std::to_string(o.instance) + " is in use by another copy.",
                        kExitNoInstance);
        }
    }

    s.service = midi::CreateSystemMidiService();
    // The lists come through the ports of the core that runs the job (not for list --versions: its own).
    if (!(o.command == "list" && o.versions)) s.core = std::make_unique<UpdaterCore>(*s.service, feedback);
    std::unique_ptr<UpdaterCore> lister;
    // A core for this scan alone. It is gone again before List makes its own, so `scanning` must
    // not be used after the reset below; the scan result is what is carried on.
    if (!s.core) lister = std::make_unique<UpdaterCore>(*s.service, feedback);
    UpdaterCore& scanning = s.core ? *s.core : *lister;
    const UnitScan scan = ScanUnits(*s.service, scanning.m_midiOut, scanning.m_midiIn);
    lister.reset();
    // The device may well be there, on a MIDI system this user may not open, or
    // one with no client left for this program: why, where no unit was found.
    const midi::MidiSystemProblem problem =
        scan.units.empty() ? midi::SystemMidiProblem() : midi::MidiSystemProblem::None;
    const ExitCode unseen = problem == midi::MidiSystemProblem::AccessDenied    ? kExitMidiAccess
                            : problem == midi::MidiSystemProblem::SequencerFull ? kExitPortError
                                                                                : kExitNoDevice;
    const char* const why = problem == midi::MidiSystemProblem::AccessDenied    ? access_texts::kMidiAccessDenied
                            : problem == midi::MidiSystemProblem::SequencerFull ? kSequencerFullLine
                                                                                : nullptr;
    const bool portListRule = PortListRuleApplies(scan.ports.outNames.size(), scan.ports.inNames.size());

    // As copy N of the window decides, with --instance N; else by the units.
    std::string decision;
    ExitCode found;
    const Unit* unit = nullptr;
    Unit asFound;  // copy N's ports where they make no unit of their own
    if (o.instance != 0) {
        // A copy of the ports, in which only the decision is made afresh with copy N's device
        // name. The scan itself stays as it was, because the list still prints from it.
        PortScan asCopy = scan.ports;
        asCopy.found = DecideDevices(asCopy.outNames, asCopy.inNames, DeviceNameFor(o.instance));
        found = Decision(JudgeScan(asCopy, &midi::SystemMidiProblem), &decision);
        if (found == kExitCompleted) {
            // Two ports can match the copy's name without having been joined into a unit. asFound
            // then describes them, with a "port:" id made from the output's name, so the job below
            // gets a unit in either case. It is declared outside this block because `unit` may
            // point to it until the end of Run.
            unit = UnitOfPorts(scan, asCopy.found.outIndex, asCopy.found.inIndex);
            if (unit == nullptr) {
                asFound.outIndex = asCopy.found.outIndex;
                asFound.inIndex = asCopy.found.inIndex;
                asFound.outName = scan.ports.outWholeNames[static_cast<size_t>(asFound.outIndex)];
                asFound.inName = scan.ports.inWholeNames[static_cast<size_t>(asFound.inIndex)];
                asFound.instance = o.instance;
                asFound.id = "port:" + asFound.outName;
                unit = &asFound;
            }
        }
    } else if (!o.device.empty()) {
        // The id must match a unit of this scan. An unknown id is a failure even with exactly one
        // unit connected, so a mistyped id never leads to another unit being written.
        unit = FindUnit(scan, o.device);
        found = unit != nullptr ? kExitCompleted : kExitNoDevice;
        decision = unit != nullptr ? FirstLine(texts::kDeviceFound) : "No unit " + o.device + " is connected.";
    } else if (scan.units.empty()) {
        found = unseen;
        decision = texts::kNoDevice;
    } else if (scan.units.size() > 1 && !o.all && o.command != "list") {
        found = kExitSeveralDevices;
        decision = "Several units are connected: name one with --device ID (trv-update list shows them), or "
                   "update them all with --all.";
    } else {
        found = kExitCompleted;
        decision = FirstLine(texts::kDeviceFound);
        unit = &scan.units.front();
    }
    // The window's rule: a lone output is the device's own, and is not used.
    if (found == kExitCompleted && portListRule && o.instance == 0) {
        found = kExitNoDevice;
        decision = kLoneOutputLine;
        unit = nullptr;
    }

    if (o.command == "list") {
        // Every unit is listed; the status is the scan's, 3 where the window's rule leaves them unused.
        const bool unused = portListRule && !scan.units.empty();
        // With --instance the status is the copy's own. Otherwise no units gives the reason
        // nothing was seen, units under the lone output rule give "no device", and anything else
        // is success, even with several units connected.
        const ExitCode listed = o.instance != 0        ? found
                                : scan.units.empty() ? unseen
                                : unused             ? kExitNoDevice
                                                     : kExitCompleted;
        const int code = List(o, s, scan, listed, decision, !unused);
        // The list comes out first, even if empty, so a script still gets its "list" event; then
        // the reason follows as an error and its status replaces the list's.
        return why != nullptr ? Fail(feedback, why, unseen) : code;
    }
    // The reason goes before the decision: "No unit X is connected" would mislead where the MIDI
    // system could not be opened at all.
    if (why != nullptr) return Fail(feedback, why, unseen);
    if (found != kExitCompleted) return Fail(feedback, decision, found);

    if (o.all) {
        // The children hold the MIDI clients, one each: this process lets its go first.
        s.core.reset();
        s.service.reset();
        BenchOptions bench;
        bench.style = style;
        bench.width = TerminalWidth(STDOUT_FILENO);
        bench.yes = o.yes;
        bench.reinstall = o.reinstall;
        bench.program = self;
        return RunBenchUpdate(scan.units, bench, stdout);
    }

    // From here `unit` is set, since each branch that ended in success set it, and s.core exists,
    // since only list --versions goes without one and it has returned above.
    UnitJob job;
    job.update = o.command == "update";
    job.reinstall = o.reinstall;
    // --yes goes before --confirm-on-stdin when both are given. Without either, the question goes
    // to the terminal, which the check at the start of Run has made sure is there for an update.
    job.ask = o.yes ? UnitJob::Ask::None : o.confirmOnStdin ? UnitJob::Ask::Stdin : UnitJob::Ask::Terminal;
    return RunUnitJob(*s.core, feedback, *unit, job).code;
}

// This program's own path, for update --all's children.
std::string SelfPath(const char* argv0) {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink adds no terminator, so the length it returned is used to build the string. If the
    // link cannot be read, argv[0] has to do, which may be just a name without a folder.
    if (n > 0) return std::string(path, static_cast<size_t>(n));
    return argv0;
}

}  // namespace

// Parses, runs the command, then closes things in a fixed order with the exit status already
// decided. Help and version return before signals, the lock or MIDI are touched, so they work on a
// machine without any of these.
int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!Parse(argc, argv, &options, &error)) {
        std::fprintf(stderr, "trv-update: %s\n(trv-update --help tells more)\n", error.c_str());
        return kExitUsage;
    }
    if (options.help) {
        std::printf("%s%s%s", kUsage, CliFeedback::JsonHelp(), ExitCodeTable());
        return kExitCompleted;
    }
    if (options.version) {
        PrintVersion();
        return kExitCompleted;
    }
    // Before any thread starts (the MIDI libraries start theirs).
    cli_signals::Install(kExitInterrupted);
    // Kept in a named string because Run receives only a pointer into it, which has to stay valid
    // for the whole command.
    const std::string self = SelfPath(argv[0]);
    Session session;
    const int code = Run(options, session, self.c_str());
    cli_signals::SettleStatus(code);
    // The timer thread below may end the program with std::_Exit, which does not flush stdio.
    // Without this flush, a summary written to a pipe or a file could be lost.
    std::fflush(stdout);
    // The ports close now, within a bound, as at the window's close: a MIDI
    // server that no longer answers a library's close does not keep us.
    std::thread([code] {
        // This ends the process from a second thread, with the command's status, while main may be
        // stuck in a close. std::_Exit runs no destructors or exit handlers, so nothing can hold
        // it up. The code is captured by value, as the detached thread shares nothing with main's
        // variables.
        platform::SleepRealMs(kTeardownLimitMs);
        std::_Exit(code);
    }).detach();
    if (session.core) {
        // Empty after history, after update --all and after a failure before the MIDI service was
        // made; there is then nothing to close here. The receiver is joined before the workers are
        // looked at, and the workers are joined only once they have finished, so that join does
        // not wait on a stuck one.
        session.core->OnDestroy();
        session.core->JoinReceiver();
        if (!session.core->WorkersFinished()) LeakCheckedExit(code);  // never free what a worker still uses
        session.core->JoinWorkers();
    }
    // Users go before what they use: the core before the feedback and the service it refers to,
    // and the quiet feedback before the file it writes to. Resetting an empty pointer does
    // nothing, so commands that never made these pass straight through.
    session.core.reset();
    session.quietFeedback.reset();
    session.service.reset();
    if (session.quiet != nullptr) std::fclose(session.quiet);
    LeakCheckedExit(code);
}
