#pragma once
#include "platform/clock.h"

// The one retry rule of the transfer: after a failed attempt, try again after a
// 100 ms pause unless the counter is already above its limit.
class RetryCounter {
public:
    explicit RetryCounter(int limit) : m_limit(limit) {}
    // False when the attempts are used up; otherwise counts, pauses and returns true.
    bool TryAgain() {
        if (m_count > m_limit) return false;
        ++m_count;
        platform::SleepMs(kRetryPauseMs);
        return true;
    }
    void Reset() { m_count = 0; }

    static constexpr int kRetryPauseMs = 100;

private:
    int m_limit;
    int m_count = 0;
};
