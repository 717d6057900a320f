#pragma once
#include "engine/worker_session.h"

// The "Version Check" worker: reads the version field of each firmware area and
// shows it beside the version an update would write there.
unsigned VersionCheckThreadProc(WorkerSession& session);

// Reads one area's version field into `out` (at least 7 characters): 0, or -1
// (already told to the user, or closing).
int ReadDeviceVersion(WorkerSession& session, int area, char* out);
