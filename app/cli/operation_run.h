#pragma once
#include <optional>

#include "app/cli/cli_feedback.h"
#include "engine/updater_core.h"

// Runs one operation ("update" or "versions") on `core`, whose receiver runs, to
// its end. The first SIGINT or SIGTERM closes as the window's close does: at
// once, on the signal's watcher thread, the closing state is set, so that no
// frame goes out after the signal has been taken; then the ports close. The
// outcome is read only once the worker has handed it over (or the closing has:
// an update whose end frame went out is completed all the same).
std::optional<OperationEvents::Outcome> RunOperation(UpdaterCore& core, const CliFeedback& feedback, bool update,
                                                    int32_t outIndex, int32_t inIndex);
