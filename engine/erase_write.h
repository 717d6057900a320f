#pragma once
#include <cstdint>

#include "engine/worker_session.h"

// Erasing and writing the regions of the table, on the update worker. Each
// request waits for the device's answer, or its time-out, before the next goes
// out; the worker reports its own failures, which end the operation.
// Results: 0, or -1 (already reported, or the dialog is closing).
int EraseRegion(WorkerSession& session, int32_t address, int32_t size);
int WriteRegion(WorkerSession& session, int32_t address, int32_t size, int32_t imageId);
int ProgramImages(WorkerSession& session);
