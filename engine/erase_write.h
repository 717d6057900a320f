#pragma once
#include <cstdint>

#include "engine/worker_session.h"

// Erasing and writing the regions of the table, on the update worker. Each
// request waits for the device's answer, or its time-out, before the next goes
// out; the worker reports its own failures, which end the operation.

// How a step of the update ended: done; the operation has ended (the failure
// reported, or the dialog is closing); or in doubt: the answers cannot show
// that the device did what it was asked (UpdateThreadProc starts over).
enum class Step { Done, Ended, InDoubt };

Step EraseRegion(WorkerSession& session, int32_t address, int32_t size);
Step WriteRegion(WorkerSession& session, int32_t address, int32_t size, int32_t imageId);
Step ProgramImages(WorkerSession& session);
