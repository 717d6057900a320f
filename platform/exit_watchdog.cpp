/*
 * A detached thread sleeps, then ends the process without running destructors or exit handlers.
 */
#include "platform/exit_watchdog.h"

#include <cstdlib>
#include <thread>

#include "platform/clock.h"

namespace platform {

void EndProcessWithin(int64_t realMs) {
    std::thread([realMs] {
        SleepRealMs(realMs);
        std::_Exit(0);
    }).detach();
}

}  // namespace platform
