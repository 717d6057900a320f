/*
 * Tells from a JACK client's run counter whether the process cycle still moves, and waits for it
 * within bounds. StillForMs measures the standstill, which CycleMoves polls and Stopped judges.
 * WaitForCycles measures progress in frames instead, noting runs as it polls.
 */
#include "midi/jack/jack_watch.h"

#include <algorithm>

#include "midi/jack/jack_client_api.h"
#include "platform/clock.h"

namespace midi {

bool JackWatch::ServerGone() const { return m_client.Gone(); }

uint32_t JackWatch::CycleStart() const { return m_client.CycleStart(); }

int64_t JackWatch::StillForMs() {
    const uint64_t runs = m_client.Runs();
    const int64_t sinceRun = m_client.SinceLastRunMs();
    const auto now = platform::Clock::Now();
    std::lock_guard<std::mutex> lock(m_runsMutex);
    if (runs != m_lastRuns || m_runsSeenAt == std::chrono::steady_clock::time_point{}) {
        m_lastRuns = runs;
        m_runsSeenAt = now;
    }
    const int64_t seen = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_runsSeenAt).count();
    return std::max(sinceRun, seen);
}

bool JackWatch::CycleMoves(int64_t boundMs) {
    const uint64_t start = m_client.Runs();
    for (;;) {
        if (ServerGone()) return false;
        const int64_t still = StillForMs();
        if (m_client.Runs() != start) return true;
        // The standstill counts from before the call: one already 2500 ms old, with a bound of
        // 3000, leaves about 500 ms of waiting here.
        if (still >= boundMs) return false;
        platform::SleepRealMs(1);
    }
}

bool JackWatch::Stopped() {
    if (StillForMs() < kStallMs) return false;
    return !CycleMoves(kStallMs + kStallGraceMs);
}

bool JackWatch::WaitForCycles(uint32_t start, int cycles, int64_t boundMs) {
    // Counted in frames (each cycle adds one buffer's worth): a poll that misses
    // a cycle start cannot make the wait shorter, and the count wraps cleanly.
    const uint32_t frames = static_cast<uint32_t>(cycles) * m_client.BufferFrames();
    const auto until = platform::Clock::RealDeadline(boundMs);
    // Unsigned subtraction survives the wrap: from start 0xFFFFFF00 to 0x00000100 is 512 frames,
    // enough for two cycles of 256.
    while (static_cast<uint32_t>(CycleStart() - start) < frames) {
        NoteCycle();
        if (ServerGone() || platform::Clock::Now() >= until) return false;
        platform::SleepRealMs(1);
    }
    return true;
}

}  // namespace midi
