#include "platform/exit_watchdog.h"

#include <unistd.h>

#include <chrono>
#include <thread>

namespace platform {

void EndProcessWithin(int64_t realMs) {
    std::thread([realMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(realMs));
        _exit(0);
    }).detach();
}

}  // namespace platform
