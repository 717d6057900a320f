#pragma once
#include <cstdint>

#include "engine/worker_session.h"

// The "Version Check" worker: reads the version field of each firmware area and
// shows it beside the version an update would write there.
unsigned VersionCheckThreadProc(WorkerSession& session);

// Reads one area's version field, the four bytes as the device sent them: 0, or
// -1 (already reported, or closing).
int ReadDeviceVersion(WorkerSession& session, int area, uint8_t (&bytes)[4]);
