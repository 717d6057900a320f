#include "platform/exit_watchdog.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace platform {

void EndProcessWithin(int64_t realMs) {
    std::thread([realMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(realMs));
        std::_Exit(0);
    }).detach();
}

}  // namespace platform
