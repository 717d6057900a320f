#pragma once
#include <chrono>
#include <cstdint>

#include "platform/sync.h"

namespace platform {

// An auto-reset event: Set wakes one waiter (or the next one to wait), and a
// successful wait clears the event again. Every wait has a time limit.
class AutoResetEvent {
public:
    void Set();
    void Reset();
    // Waits up to `ms` program milliseconds (see Clock). True when the event was set.
    bool Wait(int64_t ms);
    // Waits until `deadline` at the latest. True when the event was set.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline);

private:
    Mutex m_mutex;
    ConditionVariable m_cv;
    bool m_signalled = false;
};

}  // namespace platform
