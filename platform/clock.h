#pragma once
#include <chrono>
#include <cstdint>

namespace platform {

// Every wait and sleep of the program goes through this clock. Real time runs at
// scale 1.0; tests set a smaller scale so that the 10 s and 30 s time-outs of the
// update protocol pass in milliseconds without changing the program's logic.
class Clock {
public:
    static void SetScale(double factor);
    static double Scale();
    // The real duration of `ms` program milliseconds at the current scale.
    static std::chrono::nanoseconds Real(int64_t ms);
    // The steady-clock instant `ms` program milliseconds from now.
    static std::chrono::steady_clock::time_point Deadline(int64_t ms);
    // Now, on the same steady clock: for time stamps and for checking deadlines.
    static std::chrono::steady_clock::time_point Now();
    // The instant `ms` real milliseconds from now, whatever the scale: for bounds
    // that give another party (a library's thread, a server, the system) time to
    // finish, not for protocol time-outs.
    static std::chrono::steady_clock::time_point RealDeadline(int64_t ms);
};

// Sleeps `ms` program milliseconds (scaled).
void SleepMs(int64_t ms);

// Sleeps in real time whatever the scale: for waits that give another party
// (a library's thread, a server) time to finish, not for protocol time-outs.
void SleepRealMs(int64_t ms);

// Sets the scale for the lifetime of the object, then restores the previous one.
class ScopedClockScale {
public:
    explicit ScopedClockScale(double factor) : m_previous(Clock::Scale()) { Clock::SetScale(factor); }
    ~ScopedClockScale() { Clock::SetScale(m_previous); }
    ScopedClockScale(const ScopedClockScale&) = delete;
    ScopedClockScale& operator=(const ScopedClockScale&) = delete;

private:
    double m_previous;
};

}  // namespace platform
