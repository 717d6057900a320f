/*
 * The flag, guarded by the mutex, holds the signal: a Set with nobody waiting is kept, and
 * repeated ones merge.
 */
#include "platform/event.h"

#include "platform/clock.h"

namespace platform {

void AutoResetEvent::Set() {
    {
        std::lock_guard<Mutex> lock(m_mutex);
        m_signalled = true;
    }
    m_cv.notify_one();
}

void AutoResetEvent::Reset() {
    std::lock_guard<Mutex> lock(m_mutex);
    m_signalled = false;
}

bool AutoResetEvent::Wait(int64_t ms) { return WaitUntil(Clock::Deadline(ms)); }

bool AutoResetEvent::WaitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<Mutex> lock(m_mutex);
    // The predicate absorbs spurious wakes; a flag already set succeeds even past the deadline.
    if (!m_cv.wait_until(lock, deadline, [this] { return m_signalled; })) return false;
    m_signalled = false;
    return true;
}

}  // namespace platform
