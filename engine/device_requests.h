#pragma once
#include <cstdint>

#include "engine/worker_session.h"

// The requests both workers make of the device.

// Identity exchange: 0 when the device is the expected model; -1 when the worker
// ends (already reported, or closing).
int IdentifyDevice(WorkerSession& session);

// Reads the four bytes at `address` into `out`: 0, or -1 after telling the user
// (onTimeOut for no answer, onError for a failed or short read) or when closing.
int ReadVersionField(WorkerSession& session, uint32_t address, uint8_t* out, WorkerSession::Failure onTimeOut,
                     WorkerSession::Failure onError);
