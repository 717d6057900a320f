#pragma once
#include "engine/worker_session.h"

// The "Execute" worker: identity, begin, erase and write the table's regions, end.
unsigned UpdateThreadProc(WorkerSession& session);
