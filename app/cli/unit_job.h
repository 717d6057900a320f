#pragma once
#include <string>

#include "app/cli/cli_feedback.h"
#include "app/cli/exit_codes.h"
#include "app/cli/units.h"
#include "engine/updater_core.h"

// One unit's "versions" or "update", as the command runs it for one unit (and
// each child of update --all for its own): the version check's exchange first
// (the identity, the three version fields), then, for an update, the question
// with the versions it would change, then the update's own exchange from its
// identity request. A unit that already has the image's versions is left alone
// unless asked to write it again. Every update appends its line to the history.
struct UnitJob {
    enum class Ask {
        None,      // --yes
        Terminal,  // a question on the terminal, answered there
        Stdin,     // --confirm-on-stdin: a "question" event, a line "yes" or "no"
    };
    bool update = false;
    bool reinstall = false;
    Ask ask = Ask::None;
};

// Runs the job on `unit`, whose ports `core` (receiver not started yet) was
// scanned with; reports through `feedback` and returns the unit's end.
UnitEnd RunUnitJob(UpdaterCore& core, CliFeedback& feedback, const Unit& unit, const UnitJob& job);

// What the MIDI service answered to an open, in words ("the port is no longer
// there"); empty for success.
std::string OpenResultText(unsigned result);
