// trv-update: the updater without a window, for scripts and service benches.
// The same engine, strings, discovery, MIDI backend and instance numbers as the
// window: a window copy and a command-line copy never take the same number.
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/access_texts.h"
#include "app/cli/cli_feedback.h"
#include "app/cli/exit_codes.h"
#include "app/cli/json_text.h"
#include "app/cli/operation_run.h"
#include "app/cli/signals.h"
#include "app/cli/leak_checked_exit.h"
#include "app/device_discovery.h"
#include "app/instance_number.h"
#include "app/port_scan.h"
#include "app/scan_verdict.h"
#include "engine/region_table.h"
#include "engine/updater_core.h"
#include "midi/system_service.h"
#include "platform/instance_lock.h"
#include "res/embedded_images.h"
#include "res/version_info.h"
#include "platform/clock.h"

namespace {

// How long the program may take to end once its command is done or interrupted,
// even when the MIDI server no longer answers a library's close.
constexpr int64_t kTeardownLimitMs = 5000;

struct Options {
    std::string command;
    int instance = 0;  // 0: the first free number
    bool json = false;
    bool yes = false;
    bool help = false;
    bool version = false;
};

const char* const kUsage =
    "usage: trv-update COMMAND [--instance N] [--json] [--yes]\n"
    "       trv-update --version | --help\n"
    "\n"
    "Updates the firmware of a MERQ TRV-62 over its MIDI ports, as the Updater\n"
    "window does, without a window.\n"
    "\n"
    "commands:\n"
    "  list      the MIDI ports, and whether the device is among them. It looks\n"
    "            for the device name of copy N with --instance N, else of copy 1\n"
    "            (\"MERQ TRV-62\"), and takes no instance number of its own: a\n"
    "            window started while a script lists still gets number 1\n"
    "  versions  the versions of BOOT, SUB and MAIN on the device, each beside\n"
    "            the version this program would write (changes nothing)\n"
    "  update    erase and rewrite the device's firmware\n"
    "\n"
    "options:\n"
    "  --instance N  act as the N-th copy of the updater (1-20): copy 1 looks for\n"
    "                \"MERQ TRV-62\", copy N for \"MERQ TRV-62 (N)\"; versions and\n"
    "                update take by default the first number no other copy holds\n"
    "  --json        one JSON object per line for each event, for scripts\n"
    "  --yes         update without asking (needed when not on a terminal)\n"
    "  --version     this program's version and those of the firmware it carries\n"
    "  --help        this text\n"
    "\n"
    "signals: the first Ctrl-C (SIGINT) or SIGTERM closes the ports as the window\n"
    "does, so nothing more is sent to the device from that moment on, and ends the\n"
    "program within 5 s; a second one ends it at once (exit status 10). An update\n"
    "whose end frame had gone out is completed all the same (exit status 0). A\n"
    "closed terminal (SIGHUP) or a closed output pipe (SIGPIPE) does not stop an\n"
    "update: it finishes, and the exit status is its outcome's.\n"
    "\n";

bool Parse(int argc, char** argv, Options* o, std::string* error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--version" || arg == "-V") {
            o->version = true;
        } else if (arg == "--json") {
            o->json = true;
        } else if (arg == "--yes" || arg == "-y") {
            o->yes = true;
        } else if (arg == "--instance" || arg.rfind("--instance=", 0) == 0) {
            std::string value = arg == "--instance" ? (i + 1 < argc ? argv[++i] : "") : arg.substr(11);
            char* end = nullptr;
            const long n = std::strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || n < 1 || n > kMaxInstances) {
                *error = "--instance takes a number from 1 to 20";
                return false;
            }
            o->instance = static_cast<int>(n);
        } else if (!arg.empty() && arg[0] != '-' && o->command.empty()) {
            o->command = arg;
        } else {
            *error = "unknown argument: " + arg;
            return false;
        }
    }
    if (o->help || o->version) return true;
    if (o->command != "list" && o->command != "versions" && o->command != "update") {
        *error = o->command.empty() ? "no command given" : "unknown command: " + o->command;
        return false;
    }
    return true;
}

// The command's words for what the scan found, and the exit status that goes with it.
ExitCode Decision(const ScanVerdict& verdict, std::string* text) {
    switch (verdict.kind) {
        case ScanVerdict::Kind::Ready: *text = "Device found."; return kExitCompleted;
        case ScanVerdict::Kind::LoneOutput:
            // The window leaves Execute disabled here: the device's input is
            // the only MIDI output, which the updater reads as no device.
            *text = "Device found, but its input is the only MIDI output port: not used.";
            return kExitNoDevice;
        case ScanVerdict::Kind::SeveralDevices:
            *text = "Multiple devices found. Connect only one device.";
            return kExitSeveralDevices;
        case ScanVerdict::Kind::NoMidiAccess: *text = "No device found."; return kExitMidiAccess;
        // No client to open a port with: as a port that would not open.
        case ScanVerdict::Kind::SequencerFull: *text = "No device found."; return kExitPortError;
        case ScanVerdict::Kind::NoDevice: break;
    }
    *text = "No device found.";
    return kExitNoDevice;
}

// One line from the terminal; false at its end, or once Ctrl-C has come.
bool ReadAnswer(std::string* line) {
    while (!cli_signals::Interrupted()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, 100);
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        char c = 0;
        if (read(STDIN_FILENO, &c, 1) != 1) return false;
        if (c == '\n') return true;
        *line += c;
    }
    return false;
}

bool Confirm(const PortScan& ports) {
    std::fprintf(stderr, "Update the firmware of the device on \"%s\"? Keep it connected until the end. [y/N] ",
                 ports.outWholeNames[static_cast<size_t>(ports.found.outIndex)].c_str());
    std::string answer;
    if (!ReadAnswer(&answer)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
}

// --version: the program's and the built-in firmware images' versions.
void PrintVersion() {
    std::printf("trv-update %s (%s firmware updater)\nfirmware it carries:\n", versioninfo::kProductVersion,
                versioninfo::kProductName);
    for (const int area : {AreaBoot, AreaSub, AreaMain}) {
        ImageView image;
        std::string version = "none";
        if (FindImage(AreaImage(area), &image) && image.size >= kVersionFieldFromEnd) {
            version.assign(reinterpret_cast<const char*>(image.data + image.size - kVersionFieldFromEnd), 4);
        }
        char written[5] = "";
        const bool updates = ReadImageVersion(area, written) == 0 && std::string(written) != "    ";
        std::printf("  %-4s  %s%s\n", AreaLabel(area), version.c_str(), updates ? "  (written by update)" : "");
    }
}

int Fail(CliFeedback& feedback, const std::string& message, ExitCode code) {
    feedback.Event("error", {{"message", message}, {"code", std::to_string(code)}});
    return code;
}

// What the MIDI service answered to the open of a port that did not open.
std::string OpenResultText(midi::MidiResult result) {
    const char* name = result == midi::MMSYSERR_ERROR         ? " (MMSYSERR_ERROR)"
                       : result == midi::MMSYSERR_BADDEVICEID ? " (MMSYSERR_BADDEVICEID)"
                       : result == midi::MMSYSERR_ALLOCATED   ? " (MMSYSERR_ALLOCATED)"
                       : result == midi::MMSYSERR_NOMEM       ? " (MMSYSERR_NOMEM)"
                                                              : "";
    return "the MIDI service answered " + std::to_string(result) + name;
}

// What outlives a command: the instance lock, the MIDI service and the core,
// torn down after the command has decided its exit status.
struct Session {
    std::unique_ptr<CliFeedback> feedback;
    platform::InstanceLock lock;
    std::unique_ptr<midi::MidiService> service;
    std::unique_ptr<UpdaterCore> core;
};

int Run(const Options& o, Session& session) {
    const bool terminal = isatty(STDOUT_FILENO) != 0;
    session.feedback = std::make_unique<CliFeedback>(
        o.json ? CliFeedback::Style::Json : terminal ? CliFeedback::Style::Terminal : CliFeedback::Style::Plain, stdout);
    CliFeedback& feedback = *session.feedback;

    // The update asks first, on a terminal; without one it never waits for an answer.
    if (o.command == "update" && !o.yes && isatty(STDIN_FILENO) == 0) {
        std::fprintf(stderr, "trv-update: not on a terminal: add --yes to update without asking\n");
        return kExitUsage;
    }

    // Listing only reads the port names: it takes no number, so that a window
    // started while a script polls still gets number 1.
    platform::InstanceLock& lock = session.lock;
    int instance = o.instance;
    if (o.command == "list") {
        if (instance == 0) instance = 1;
    } else if (instance != 0) {
        const platform::InstanceLock::Result taken = lock.Create(InstanceName(instance));
        if (taken == platform::InstanceLock::Result::NoPrivateFolder) {
            return Fail(feedback, access_texts::kNoLockFolder, kExitNoLockFolder);
        }
        if (taken != platform::InstanceLock::Result::Created) {
            return Fail(feedback, "Instance " + std::to_string(instance) + " is in use by another copy.",
                        kExitNoInstance);
        }
    } else if ((instance = ReserveInstanceNumber(lock)) == kNoLockFolder) {
        return Fail(feedback, access_texts::kNoLockFolder, kExitNoLockFolder);
    } else if (instance == 0) {
        return Fail(feedback,
                    "It is forbidden to launch more than " + std::to_string(kMaxInstances) +
                        " instance of this application.",
                    kExitNoInstance);
    }

    session.service = midi::CreateSystemMidiService();
    session.core = std::make_unique<UpdaterCore>(*session.service, feedback);
    UpdaterCore* const core = session.core.get();
    const PortScan ports = ScanPorts(core->m_midiOut, core->m_midiIn, instance);
    std::string decision;
    // The device may well be there, on a MIDI system this user may not open, or
    // one with no client left for this program: why, where no device was found.
    const ScanVerdict verdict = JudgeScan(ports, &midi::SystemMidiProblem);
    const ExitCode found = Decision(verdict, &decision);
    const char* const why = verdict.kind == ScanVerdict::Kind::NoMidiAccess    ? access_texts::kMidiAccessDenied
                            : verdict.kind == ScanVerdict::Kind::SequencerFull ? access_texts::kSequencerFull
                                                                               : nullptr;

    if (o.command == "list") {
        if (!o.json) {
            std::printf("MIDI OUT ports:\n");
            for (const auto& name : ports.outNames) std::printf("  %s\n", name.c_str());
            std::printf("MIDI IN ports:\n");
            for (const auto& name : ports.inNames) std::printf("  %s\n", name.c_str());
            std::printf("instance %d looks for \"%s\": %s\n", instance, DeviceNameFor(instance).c_str(),
                        decision.c_str());
        } else {
            std::string outs = "[", ins = "[";
            // Appended piece by piece (see CliFeedback::Event).
            for (const auto& name : ports.outNames) {
                if (outs.size() > 1) outs += ',';
                outs += JsonString(name);
            }
            for (const auto& name : ports.inNames) {
                if (ins.size() > 1) ins += ',';
                ins += JsonString(name);
            }
            std::printf("{\"event\":\"list\",\"instance\":%d,\"device\":%s,\"out\":%s],\"in\":%s],\"decision\":%s,"
                        "\"code\":%d}\n",
                        instance, JsonString(DeviceNameFor(instance)).c_str(), outs.c_str(), ins.c_str(),
                        JsonString(decision).c_str(), found);
        }
        return why != nullptr ? Fail(feedback, why, found) : found;
    }

    if (why != nullptr) return Fail(feedback, why, found);
    if (found != kExitCompleted) return Fail(feedback, decision, found);
    // The whole names: the lists cut them at 39 characters, which loses the
    // port number of a device numbered 10 and up.
    const std::string outName = ports.outWholeNames[static_cast<size_t>(ports.found.outIndex)];
    const std::string inName = ports.inWholeNames[static_cast<size_t>(ports.found.inIndex)];
    feedback.Event("found", {{"instance", std::to_string(instance)}, {"out", outName}, {"in", inName}});
    if (o.command == "update" && !o.yes && !Confirm(ports)) {
        std::fprintf(stderr, "Nothing was sent to the device.\n");
        return kExitInterrupted;
    }
    if (cli_signals::Interrupted()) {
        return Fail(feedback, "Interrupted: nothing was sent to the device.", kExitInterrupted);
    }

    core->StartReceiver();
    // Ctrl-C ends the operation as the window's close does; the outcome says so.
    const std::optional<OperationEvents::Outcome> outcome =
        RunOperation(*core, feedback, o.command == "update", ports.found.outIndex, ports.found.inIndex);
    const ExitCode code = ExitCodeForOutcome(outcome);
    const bool in = outcome && outcome->failure == OperationEvents::Failure::CantOpenMidiIn;
    const midi::MidiResult result = in ? core->m_midiIn.LastOpenResult() : core->m_midiOut.LastOpenResult();
    // A port that opened and then failed (a first send, the start of input) has no refusal to tell.
    if (code == kExitPortError && result != midi::MMSYSERR_NOERROR) {
        feedback.Event("error", {{"message", OutcomeMessage(outcome)},
                                 {"code", std::to_string(code)},
                                 {"detail", OpenResultText(result)}});
        return code;
    }
    if (code != kExitCompleted) return Fail(feedback, OutcomeMessage(outcome), code);
    if (o.command == "versions") {
        feedback.VersionEvents();
    } else {
        feedback.Event("completed", {{"message", "Version update completed."}});
    }
    return kExitCompleted;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string error;
    if (!Parse(argc, argv, &options, &error)) {
        std::fprintf(stderr, "trv-update: %s\n\n%s%s%s", error.c_str(), kUsage, CliFeedback::JsonHelp(),
                     ExitCodeTable());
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
    Session session;
    const int code = Run(options, session);
    cli_signals::SettleStatus(code);
    std::fflush(stdout);
    // The ports close now, within a bound, as at the window's close: a MIDI
    // server that no longer answers a library's close does not keep us.
    std::thread([code] {
        platform::SleepRealMs(kTeardownLimitMs);
        std::_Exit(code);
    }).detach();
    if (session.core) {
        session.core->OnDestroy();
        session.core->JoinReceiver();
        if (!session.core->WorkersFinished()) LeakCheckedExit(code);  // never free what a worker still uses
        session.core->JoinWorkers();
    }
    session.core.reset();
    session.service.reset();
    LeakCheckedExit(code);
}
