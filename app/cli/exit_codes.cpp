/*
 * Maps the end of an operation to the process's exit status and to the sentence shown to the user,
 * and picks the worse of two units' results. The status and the message look a failure up in the
 * same table, so a failure without a row gets the general answer from both. Comparing units uses a
 * second list, whose order alone decides which status is worse. Nothing here changes after
 * start-up, so the functions need no order of calls.
 */
#include "app/cli/exit_codes.h"

#include "app/operation_texts.h"

namespace {
using Failure = OperationEvents::Failure;
using End = OperationEvents::Outcome::End;

// Each failure's exit status; its message is the window's (operation_texts).
struct FailureEntry {
    Failure failure;
    ExitCode code;
};

// A failure left out of this table still compiles: it exits with 8 and is reported as an operation
// that could not start. The six time-outs share status 7, but each keeps its own row because the
// message is chosen by the failure, not by the status.
constexpr FailureEntry kFailures[] = {
    {Failure::IllegalDevice, kExitWrongModel},
    {Failure::NotInUpdateMode, kExitNotInUpdateMode},
    {Failure::TransferError, kExitTransferError},
    {Failure::CantOpenMidiIn, kExitPortError},
    {Failure::CantOpenMidiOut, kExitPortError},
    {Failure::IdentityTimeOut, kExitTimeOut},
    {Failure::BeginTimeOut, kExitTimeOut},
    {Failure::EraseTimeOut, kExitTimeOut},
    {Failure::BlockTimeOut, kExitTimeOut},
    {Failure::BootReadTimeOut, kExitTimeOut},
    {Failure::VersionReadTimeOut, kExitTimeOut},
};

// The pointer leads into the constant table, so it stays valid; it is null for a failure without a
// row, which both callers check.
const FailureEntry* Find(Failure failure) {
    for (const FailureEntry& entry : kFailures) {
        if (entry.failure == failure) return &entry;
    }
    return nullptr;
}
}  // namespace

ExitCode ExitCodeForOutcome(const std::optional<OperationEvents::Outcome>& outcome) {
    if (!outcome) return kExitTransferError;  // never taken for success
    if (outcome->end == End::Completed) return kExitCompleted;
    if (outcome->end == End::Closing) return kExitInterrupted;
    // The failure counts only once Completed and Closing are ruled out. BlockTimeOut, for example,
    // finds its row and gives 7.
    const FailureEntry* entry = Find(outcome->failure);
    return entry != nullptr ? entry->code : kExitTransferError;  // any other failure is still a failure
}

// Has no branch for Completed: such an outcome would fall through to the failure lookup, so call
// it only for operations that did not complete.
std::string OutcomeMessage(const std::optional<OperationEvents::Outcome>& outcome) {
    if (!outcome) return "The operation ended without a result.";
    if (outcome->end == End::Closing) return "Interrupted: the ports were closed and nothing more was sent to the device.";
    const FailureEntry* entry = Find(outcome->failure);
    // The window says nothing of an operation that could not start; the command line must.
    return entry != nullptr ? operation_texts::FailureText(entry->failure) : "The operation could not start.";
}

// Written by hand, not built from the enum: a changed status must be changed here too, and the
// order in the last line must match kWorstFirst.
const char* ExitCodeTable() {
    return "exit status:\n"
           "   0  completed (updated, or already up to date; versions read; a unit found)\n"
           "   2  bad usage, or an update off a terminal without --yes\n"
           "   3  no device found, or no unit with the --device given, or the device's\n"
           "      input is the only MIDI output port (as in the window, it is not used)\n"
           "   4  several devices found: name one with --device, or use --all\n"
           "   5  not the expected model (\"Illegal device connected.\")\n"
           "   6  not in update mode (\"Please set the Version update mode.\")\n"
           "   7  time-out (\"Time out error(n)\")\n"
           "   8  transfer error (\"Transfer error occurred.\"), or the operation could\n"
           "      not start (\"The operation could not start.\"); update --all: a\n"
           "      unit's process that ended without a result\n"
           "   9  a MIDI port could not be opened (\"Can't open MIDI Out device.\",\n"
           "      \"Can't open MIDI In device.\"), or the ALSA sequencer has no client\n"
           "      free for this program (/dev/snd/seq is full)\n"
           "  10  interrupted (Ctrl-C, SIGTERM): nothing more was sent to the device;\n"
           "      or the question was answered no\n"
           "  11  the instance number asked for (--instance N) is held by another copy\n"
           "  12  no private folder for the lock files (--instance N) or the history\n"
           "  13  the MIDI system is there but this user may not open it\n"
           "  14  the unit is in use by another updater (a window or a command line,\n"
           "      of any user, in any namespace that shares the MIDI system)\n"
           "  update --all: 0 when every unit completed or was up to date, else the\n"
           "  status of the worst unit: one left with MAIN incomplete first, then in\n"
           "  the order 8 7 10 6 5 9 14 3 4 13 2 11 12\n";
}

namespace {
// The order of "worse" among failures: a transfer that went wrong before one
// that timed out, before an interruption, before what kept an update from
// starting at all.
constexpr int kWorstFirst[] = {kExitTransferError, kExitTimeOut, kExitInterrupted, kExitNotInUpdateMode,
                               kExitWrongModel, kExitPortError, kExitInUse, kExitNoDevice, kExitSeveralDevices,
                               kExitMidiAccess, kExitUsage, kExitNoInstance, kExitNoLockFolder};

// Lower is worse: the rank is the position in kWorstFirst, so 8 gives 0, 7 gives 1 and 12 gives
// 12. Success gets 1000, which only has to lie beyond the last position.
int Rank(int code) {
    if (code == kExitCompleted) return 1000;
    int rank = 0;
    for (const int worse : kWorstFirst) {
        if (worse == code) return rank;
        ++rank;
    }
    // A new ExitCode not added to kWorstFirst also ends here and would outrank even a transfer
    // error.
    return -1;  // a status of no row (a crash, a signal): worst of all
}
}  // namespace

// A default UnitEnd is a neutral start for folding over many units, as any failure or incomplete
// MAIN replaces it.
UnitEnd WorseOf(const UnitEnd& a, const UnitEnd& b) {
    if (a.mainIncomplete != b.mainIncomplete) return a.mainIncomplete ? a : b;
    // With 5 and 7 the ranks are 4 and 1, so 7 is returned; on a tie the first argument stays.
    return Rank(a.code) <= Rank(b.code) ? a : b;
}
