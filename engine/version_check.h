#pragma once
#include <cstdint>

#include "engine/worker_session.h"

// The "Version Check" worker: reads the version field of each firmware area and
// shows it beside the version an update would write there.
unsigned VersionCheckThreadProc(WorkerSession& session);

// Reads one area's version field into `out` (at least 7 characters): 0, or -1
// (already reported, or closing). `bytes` (optional, 4 bytes) receives
// the version field as the device sent it.
int ReadDeviceVersion(WorkerSession& session, int area, char* out, uint8_t* bytes = nullptr);
