/*
 * Carries one unit through a version check and, if asked, a firmware update, and turns the outcome
 * into events, a history record and an exit status. The versions read by the check become a list
 * of changes, which decides whether to skip, fills the question and the closing text, and gives
 * the history its before and after values. An update returns through one closing step, which words
 * the error and appends the record. Failed operations pass first through a step that works out the
 * cause and whether an erase had begun. Ctrl-C is looked for before the check, while waiting for
 * an answer and again before the update starts.
 */
#include "app/cli/unit_job.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "app/cli/history.h"
#include "app/cli/json_text.h"
#include "app/cli/operation_run.h"
#include "app/cli/signals.h"
#include "app/cli/text_table.h"
#include "app/operation_texts.h"
#include "engine/region_table.h"
#include "res/strings.h"

namespace {

using Outcome = OperationEvents::Outcome;
using AreaVersion = OperationEvents::AreaVersion;
using Failure = OperationEvents::Failure;

// One line from standard input; false at its end, or once Ctrl-C has come.
bool ReadAnswer(std::string* line) {
    // The wait is cut into 100 ms slices so that Ctrl-C is noticed even when no input ever comes.
    while (!cli_signals::Interrupted()) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = poll(&input, 1, 100);
        // A poll broken off by a signal is no error: it falls through to the next line and the
        // loop looks at the interrupt flag again.
        if (ready < 0 && errno != EINTR) return false;
        if (ready <= 0) continue;
        char c = 0;
        // One byte at a time, so nothing after the newline is taken from the input. If the input
        // ends before a newline the answer is refused, even when "y" had already been read.
        if (read(STDIN_FILENO, &c, 1) != 1) return false;
        if (c == '\n') return true;
        *line += c;
    }
    return false;
}

// The length is given explicitly, so the device's field needs no terminating zero; every byte of
// it, padding included, takes part in the comparison with the image.
std::string DeviceText(const AreaVersion& v) {
    return v.erased ? "Erased" : std::string(reinterpret_cast<const char*>(v.device), sizeof v.device);
}

// An area the update writes: what it holds and what it would hold.
struct Change {
    // Also the index into the history record's before and after values.
    int area;
    std::string from, to;
    // True when the device already reports exactly the image's text; an erased area is never the
    // same.
    bool same;
};

// Keeps the order of the versions. Areas that already match stay in the list, marked as same,
// because the update writes them too.
std::vector<Change> ChangesOf(const std::vector<AreaVersion>& versions) {
    std::vector<Change> changes;
    for (const AreaVersion& v : versions) {
        const std::string image = v.image;
        if (image == "    ") continue;  // the update leaves the area as it is
        changes.push_back({v.area, DeviceText(v), image, !v.erased && DeviceText(v) == image});
    }
    return changes;
}

// "MAIN 1.02 → 1.10", area by area.
std::string ChangeText(const std::vector<Change>& changes) {
    std::string text;
    for (const Change& c : changes) {
        if (!text.empty()) text += ", ";
        // Only the device's own text goes through PrintableText, since it is whatever bytes the
        // unit sent; the other side comes from the image.
        text += std::string(AreaLabel(c.area)) + " " + PrintableText(c.from) + " " + Arrow() + " " + c.to;
    }
    return text;
}

std::string AreasJson(const std::vector<Change>& changes) {
    std::string json = "[";
    for (const Change& c : changes) {
        // Longer than the opening bracket means an entry is already there, so a comma is due. No
        // changes give "[]".
        if (json.size() > 1) json += ',';
        json += "{\"area\":" + JsonString(AreaLabel(c.area));
        json += ",\"from\":" + JsonString(c.from);
        json += ",\"to\":" + JsonString(c.to) + "}";
    }
    return json + "]";
}

}  // namespace

// The phrases start in lower case and have no full stop, because the closing step of the job joins
// them to a message and adds both as needed.
std::string OpenResultText(unsigned result) {
    switch (result) {
        case midi::MMSYSERR_NOERROR: return {};
        case midi::MMSYSERR_BADDEVICEID: return "the MIDI system answered that the port is no longer there";
        case midi::MMSYSERR_ALLOCATED: return "the MIDI system answered that the port is in use";
        case midi::MMSYSERR_NOMEM: return "the MIDI system answered that it is out of memory";
        default: return "the MIDI system refused to open the port";
    }
}

UnitEnd RunUnitJob(UpdaterCore& core, CliFeedback& feedback, const Unit& unit, const UnitJob& job) {
    // A steady clock, so setting the system time during an update doesn't distort the duration.
    const auto started = std::chrono::steady_clock::now();
    const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
    HistoryRecord record;
    record.time = HistoryTimeNow();
    record.unit = unit.id;
    record.name = unit.Name();
    // Both lists are filled later but captured by reference below. A job that ends early therefore
    // finds them empty, which is how the closing step knows that no versions were read.
    std::vector<AreaVersion> versions;
    std::vector<Change> changes;

    // The end of the job: its event, its history line, its status.
    const auto end = [&](int code, const std::string& result, const std::string& message, const std::string& detail,
                         bool incomplete) -> UnitEnd {
        // Completed and skipped jobs send their own event before they come here, so only the other
        // codes produce an error event.
        if (code != kExitCompleted) {
            std::string sentence = message;
            if (!detail.empty() && sentence.back() == '.') {
                // "Can't open MIDI Out device. The MIDI system answered ..."
                // Appended piece by piece: GCC 12 warns (-Wrestrict) inside operator+ chains.
                sentence += ' ';
                // The cast matters: toupper is undefined for a negative char.
                sentence += static_cast<char>(std::toupper(static_cast<unsigned char>(detail[0])));
                sentence.append(detail, 1);
                sentence += '.';
            } else if (!detail.empty()) {
                sentence += ": " + detail + ".";  // "Time out error(4): the device did not answer ..."
            }
            if (incomplete) {
                sentence += "\nMAIN is incomplete: it was erased and not written to its end. Running the update "
                            "again restores it: trv-update update --device " + ShellWord(unit.id);
            } else if (code == kExitInterrupted && job.update && !versions.empty()) {
                // Said only once versions were read and no erase had begun, so it covers a
                // declined question as well as Ctrl-C.
                sentence += "\nNothing had been erased: the unit is as it was.";
            }
            feedback.Event("error",
                           {{"message", message}, {"detail", detail}, {"code", code}, {"main_incomplete", incomplete}},
                           sentence);
        }
        // Every ending of an update is recorded, including in use, declined and skipped; a plain
        // version check leaves no record.
        if (job.update) {
            record.result = result;
            record.code = code;
            record.message = message;
            record.seconds = seconds();
            record.family = feedback.Family();
            record.model = feedback.Model();
            for (const AreaVersion& v : versions) record.before[v.area] = DeviceText(v);
            // After starts as a copy of before, so areas the update leaves alone, and jobs that
            // wrote nothing, show the same version on both sides.
            for (int a = 0; a < 3; ++a) record.after[a] = record.before[a];
            for (const Change& c : changes) {
                if (result == "completed") record.after[c.area] = c.to;
                else if (incomplete) record.after[c.area] = "incomplete";
            }
            std::string why;
            // A history that can't be written is only a warning; the job keeps its own exit code.
            if (!AppendHistory(record, &why)) {
                std::fprintf(stderr, "trv-update: the history was not written (%s): %s\n", HistoryPath().c_str(),
                             why.c_str());
            }
        }
        return {code, incomplete};
    };
    // A failed operation: its words, what it waited for, and whether MAIN is whole.
    const auto failed = [&](const std::optional<Outcome>& outcome, bool updating) -> UnitEnd {
        int code = ExitCodeForOutcome(outcome);
        std::string message = OutcomeMessage(outcome);
        std::string detail = outcome ? feedback.WaitedFor(outcome->failure) : std::string();
        const bool openFailed = outcome && (outcome->failure == Failure::CantOpenMidiOut ||
                                            outcome->failure == Failure::CantOpenMidiIn);
        if (openFailed) {
            const bool in = outcome->failure == Failure::CantOpenMidiIn;
            // The port keeps the result of its last open, so it has to be asked before anything
            // opens it again.
            const unsigned result = in ? core.m_midiIn.LastOpenResult() : core.m_midiOut.LastOpenResult();
            // Taken between the look and the open: busy as any other.
            if (result == midi::MMSYSERR_ALLOCATED) {
                // Ends with the same code and words as a unit found busy at the scan, so callers
                // needn't tell the two cases apart.
                return end(kExitInUse, "in use", "The unit is in use by another updater.", "", false);
            }
            detail = OpenResultText(result);
        }
        // Only the update can leave MAIN unfinished; the failure of a version check never counts
        // as incomplete.
        const bool incomplete = updating && feedback.EraseBegan();
        const std::string result = code == kExitInterrupted ? "interrupted" : "failed";
        return end(code, result, message, detail, incomplete);
    };

    feedback.SetUnit(unit.id);
    feedback.Event("found",
                   {{"name", unit.Name()}, {"instance", unit.instance}, {"out", unit.outName}, {"in", unit.inName}},
                   FormatText("Unit %s, \"%s\" (ports \"%s\" and \"%s\").", unit.id.c_str(), unit.Name().c_str(),
                              PrintableText(unit.outName).c_str(), PrintableText(unit.inName).c_str()));
    // Checked before the receiver starts and before any exchange, so a unit held by another
    // updater is not disturbed.
    if (unit.inUse) return end(kExitInUse, "in use", "The unit is in use by another updater.", "", false);
    if (cli_signals::Interrupted()) {
        return end(kExitInterrupted, "interrupted", "Interrupted: nothing was sent to the device.", "", false);
    }

    if (core.m_receiverRunning.load() == 0) core.StartReceiver();
    // The version check's exchange: the identity, the three version fields.
    const std::optional<Outcome> checked = RunOperation(core, feedback, false, unit.outIndex, unit.inIndex);
    if (ExitCodeForOutcome(checked) != kExitCompleted) return failed(checked, false);
    // Taken before the update's exchange, so these stay the versions from before the update, as
    // the history needs them.
    versions = feedback.Versions();
    feedback.VersionEvents();
    if (!job.update) return {kExitCompleted, false};

    changes = ChangesOf(versions);
    // An empty list doesn't count as current. One differing area is enough to go on: with MAIN
    // equal and another area older, the whole update runs.
    bool current = !changes.empty();
    for (const Change& c : changes) current = current && c.same;
    if (current && !job.reinstall) {
        std::string areas;
        for (const Change& c : changes) areas += (areas.empty() ? "" : ", ") + std::string(AreaLabel(c.area)) + " " + c.to;
        feedback.Event("skipped", {{"message", "The unit has this program's firmware already."}},
                       "The unit has " + areas + " already: nothing to do (--reinstall writes it again).");
        return end(kExitCompleted, "skipped", "The unit has this program's firmware already.", "", false);
    }

    // Asked now, with what it would change; the ports stay claimed meanwhile.
    if (job.ask != UnitJob::Ask::None) {
        const std::string plan = ChangeText(changes);
        std::string answer;
        bool answered;
        if (job.ask == UnitJob::Ask::Terminal) {
            std::fprintf(stderr, "Update %s on %s (\"%s\")? Keep it connected until the end. [y/N] ", plan.c_str(),
                         unit.id.c_str(), unit.Name().c_str());
            answered = ReadAnswer(&answer);
        } else {
            feedback.Event("question", {CliFeedback::Field::Json("areas", AreasJson(changes))}, "");
            answered = ReadAnswer(&answer);
        }
        // Only these exact answers agree. A bare Enter, "Yes" or the end of the input all decline.
        const bool yes = answered && (answer == "y" || answer == "Y" || answer == "yes");
        if (!yes) {
            // ReadAnswer returns false both for Ctrl-C and for the end of the input; the flag
            // tells them apart, so the history says "interrupted" or "declined". The exit code is
            // the same.
            if (cli_signals::Interrupted()) {
                return end(kExitInterrupted, "interrupted", "Interrupted: nothing was written to the unit.", "", false);
            }
            return end(kExitInterrupted, "declined", "Nothing was written to the unit.", "", false);
        }
    }
    // Needed for jobs that ask nothing, and for a Ctrl-C that comes just after the answer. This is
    // the last look before the update begins.
    if (cli_signals::Interrupted()) {
        return end(kExitInterrupted, "interrupted", "Interrupted: nothing was written to the unit.", "", false);
    }

    // The update's own exchange, from its identity request.
    const std::optional<Outcome> updated = RunOperation(core, feedback, true, unit.outIndex, unit.inIndex);
    if (ExitCodeForOutcome(updated) != kExitCompleted) return failed(updated, true);
    std::string now;
    // These are the image's versions from the list made before the update; nothing is read back
    // from the unit here.
    for (const Change& c : changes) now += (now.empty() ? "" : ", ") + std::string(AreaLabel(c.area)) + " is now " + c.to;
    feedback.Event("completed", {{"message", operation_texts::UpdateCompletedText()}, {"seconds", seconds()}},
                   FormatText("%s %s (%.1f s).", operation_texts::UpdateCompletedText(), now.c_str(), seconds()));
    return end(kExitCompleted, "completed", operation_texts::UpdateCompletedText(), "", false);
}
