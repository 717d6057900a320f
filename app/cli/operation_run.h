#pragma once
#include <optional>

#include "app/cli/cli_feedback.h"
#include "engine/updater_core.h"

// Runs one operation ("update" or "versions") on `core`, whose receiver runs, to
// its end. The first SIGINT or SIGTERM closes as the window's close does: the
// waiting wakes at once and the ports close, so nothing more is sent. The
// outcome is read only once the worker has handed it over.
std::optional<OperationEvents::Outcome> RunOperation(UpdaterCore& core, const CliFeedback& feedback, bool update,
                                                     int32_t outIndex, int32_t inIndex);
