#pragma once

// Tests run the protocol's clock fast, so that its time-outs pass in
// milliseconds. Every wait of the Windows build crosses into the system (under
// Wine, through its one server process), some milliseconds each on a loaded
// machine: there the clock runs five times slower, or the tests would measure
// the machine instead of the protocol.
namespace testclock {
constexpr double Fast(double factor) {
#ifdef _WIN32
    return factor * 5 < 1.0 ? factor * 5 : 1.0;
#else
    return factor;
#endif
}
}  // namespace testclock
