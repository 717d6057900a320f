#pragma once
#include <cstdint>

#include "engine/request.h"
#include "engine/worker_session.h"

// The requests both workers make of the device.

// Identity exchange: 0 when the device is the expected model; -1 when the worker
// ends (already reported, or closing).
int IdentifyDevice(WorkerSession& session);

// Reads the four bytes at `address` into `out`: Accepted; Ended after telling
// the user (onTimeOut for no answer, onError for a failed or short read) or
// when closing; InDoubt when a second answer came (the caller decides what it
// tells).
RequestEnd ReadVersionField(WorkerSession& session, uint32_t address, uint8_t* out, WorkerSession::Failure onTimeOut,
                            WorkerSession::Failure onError);
