/*
 * Program time is steady-clock time stretched by one process-wide scale, read at each call: a
 * deadline already computed keeps its instant when the scale changes.
 */
#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace platform {

namespace {
std::atomic<double> g_scale{1.0};
}

// A zero, negative or NaN factor fails the comparison and becomes 1.0.
void Clock::SetScale(double factor) { g_scale.store(factor > 0.0 ? factor : 1.0); }

double Clock::Scale() { return g_scale.load(); }

std::chrono::nanoseconds Clock::Real(int64_t ms) {
    if (ms <= 0) return std::chrono::nanoseconds(0);
    // Scaled as nanoseconds to keep fractions of a millisecond: 10 ms at 0.01 gives 100000 ns.
    const double ns = static_cast<double>(ms) * 1e6 * g_scale.load();
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

std::chrono::steady_clock::time_point Clock::Deadline(int64_t ms) { return Now() + Real(ms); }

std::chrono::steady_clock::time_point Clock::Now() { return std::chrono::steady_clock::now(); }

std::chrono::steady_clock::time_point Clock::RealDeadline(int64_t ms) {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms > 0 ? ms : 0);
}

void SleepMs(int64_t ms) { std::this_thread::sleep_for(Clock::Real(ms)); }

void SleepRealMs(int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace platform
