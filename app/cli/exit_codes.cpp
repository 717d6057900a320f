/*
 * Translates the way an operation ended into an exit status and a message for the user. Both
 * functions look first for a missing outcome, then at how it ended, and only then at the string id
 * that tells one failure from another. The help text spells the numbers out by hand, so a change
 * to the enum has to be repeated there.
 */
#include "app/cli/exit_codes.h"

#include "res/resource_ids.h"
#include "res/strings.h"

ExitCode ExitCodeForOutcome(const std::optional<DialogFeedback::Outcome>& outcome) {
    using End = DialogFeedback::Outcome::End;
    if (!outcome) return kExitTransferError;  // never taken for success
    // Completed and Closing are decided before the table is searched, so their string id has no
    // influence on the status.
    if (outcome->end == End::Completed) return kExitCompleted;
    if (outcome->end == End::Closing) return kExitInterrupted;
    struct Entry {
        int stringId;
        ExitCode code;
    };
    // A failure is recognised by the message it showed. Several ids may share one status: the six
    // time-outs all give 7, and a script cannot tell them apart by status.
    static constexpr Entry kTable[] = {
        {IDS_ILLEGAL_DEVICE, kExitWrongModel},     {IDS_SET_UPDATE_MODE, kExitNotInUpdateMode},
        {IDS_TRANSFER_ERROR, kExitTransferError},  {IDS_CANT_OPEN_MIDI_IN, kExitPortError},
        {IDS_CANT_OPEN_MIDI_OUT, kExitPortError},  {IDS_TIMEOUT_1, kExitTimeOut},
        {IDS_TIMEOUT_2, kExitTimeOut},             {IDS_TIMEOUT_3, kExitTimeOut},
        {IDS_TIMEOUT_4, kExitTimeOut},             {IDS_TIMEOUT_5, kExitTimeOut},
        {IDS_TIMEOUT_6, kExitTimeOut},
    };
    for (const Entry& entry : kTable) {
        if (outcome->stringId == entry.stringId) return entry.code;
    }
    return kExitTransferError;  // any other failure is still a failure
}

std::string OutcomeMessage(const std::optional<DialogFeedback::Outcome>& outcome) {
    using End = DialogFeedback::Outcome::End;
    if (!outcome) return "The operation ended without a result.";
    if (outcome->end == End::Closing) return "Interrupted: the ports were closed and nothing more was sent to the device.";
    // Id 0 means no message was recorded, so there is no string to load.
    if (outcome->stringId == 0) return "The operation could not start.";
    // A completed outcome is not singled out and would get its own string; the command asks only
    // after a status other than 0.
    return LoadResString(outcome->stringId);
}

const char* ExitCodeTable() {
    return "exit status:\n"
           "   0  completed (updated, versions read, one device found)\n"
           "   2  bad usage, or an update off a terminal without --yes\n"
           "   3  no device found\n"
           "   4  several devices found: connect only one\n"
           "   5  not the expected model (\"Illegal device connected.\")\n"
           "   6  not in update mode (\"Please set the Version update mode.\")\n"
           "   7  time-out (\"Time out error(n)\")\n"
           "   8  transfer error (\"Transfer error occurred.\")\n"
           "   9  a MIDI port could not be opened\n"
           "  10  interrupted (Ctrl-C, SIGTERM): nothing more was sent to the device\n"
           "  11  no free instance number, or the one asked for is taken\n"
           "  12  no private folder for the lock files\n"
           "  13  the MIDI system is there but this user may not open it\n";
}
