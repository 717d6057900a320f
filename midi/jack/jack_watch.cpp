#include "midi/jack/jack_watch.h"

#include <jack/jack.h>

#include "midi/jack/jack_client.h"
#include "platform/clock.h"

namespace midi {

bool JackWatch::ServerGone() const { return m_client.Gone(); }

uint32_t JackWatch::CycleStart() const { return jack_last_frame_time(m_client.Raw()); }

int64_t JackWatch::StillForMs() {
    const uint32_t cycle = CycleStart();
    const auto now = platform::Clock::Now();
    std::lock_guard<std::mutex> lock(m_cycleMutex);
    if (cycle != m_lastCycle || m_cycleSeenAt == std::chrono::steady_clock::time_point{}) {
        m_lastCycle = cycle;
        m_cycleSeenAt = now;
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - m_cycleSeenAt).count();
}

bool JackWatch::Stopped() {
    // Timed from when this cycle was first seen, not from the call: a stop found
    // before (by this thread or another) is reported at once.
    for (int64_t still = StillForMs(); still >= kStallMs; still = StillForMs()) {
        if (ServerGone() || still >= kStallMs + kStallGraceMs) return true;
        platform::SleepRealMs(5);
    }
    return false;
}

bool JackWatch::WaitForCycles(uint32_t start, int cycles, int64_t boundMs) {
    // Counted in frames (each cycle adds one buffer's worth): a poll that misses
    // a cycle start cannot make the wait shorter, and the count wraps cleanly.
    const jack_nframes_t frames = static_cast<jack_nframes_t>(cycles) * jack_get_buffer_size(m_client.Raw());
    const auto until = platform::Clock::RealDeadline(boundMs);
    while (static_cast<jack_nframes_t>(CycleStart() - start) < frames) {
        NoteCycle();
        if (ServerGone() || platform::Clock::Now() >= until) return false;
        platform::SleepRealMs(1);
    }
    return true;
}

}  // namespace midi
