#pragma once
#include <optional>
#include <string>

#include "engine/operation_events.h"

// The exit status of trv-update, one number per kind of outcome, so that a
// script can tell them apart. Documented in `trv-update --help` and the man page.
enum ExitCode : int {
    kExitCompleted = 0,      // done: updated, versions read, or a device found
    kExitUsage = 2,          // bad command line, or an update without --yes off a terminal
    kExitNoDevice = 3,       // no device (or its input is the only MIDI output port)
    kExitSeveralDevices = 4, // more than one device answers to this copy's name
    kExitWrongModel = 5,     // "Illegal device connected."
    kExitNotInUpdateMode = 6,// "Please set the Version update mode."
    kExitTimeOut = 7,        // "Time out error(n)"
    kExitTransferError = 8,  // "Transfer error occurred."
    kExitPortError = 9,      // a MIDI port could not be opened, or no sequencer client was free
    kExitInterrupted = 10,   // Ctrl-C (or SIGTERM): nothing more was sent
    kExitNoInstance = 11,    // all 20 copies run, or the asked-for number is taken
    kExitNoLockFolder = 12,  // no private folder for the lock files
    kExitMidiAccess = 13,    // the MIDI system is there but closed to this user
    kExitInUse = 14,         // another updater has the unit's ports open
};

// The exit status for how an operation ended (none: it ended without saying how).
ExitCode ExitCodeForOutcome(const std::optional<OperationEvents::Outcome>& outcome);
// What the user is told of an operation that did not complete.
std::string OutcomeMessage(const std::optional<OperationEvents::Outcome>& outcome);
// The table as text, for --help.
const char* ExitCodeTable();
// Of two units' exit statuses, the one that says more is wrong: a unit whose
// MAIN was left incomplete first, then the status that ranks higher in
// kWorstFirst. 0 only when both are 0.
struct UnitEnd {
    int code = 0;
    bool mainIncomplete = false;
};
UnitEnd WorseOf(const UnitEnd& a, const UnitEnd& b);
