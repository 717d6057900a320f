// The lengths of the protocol's waits, in program time on the one clock (run
// fast): measured between the frames the device received, by when the host sent
// them. Each is at least its length; the upper bound only tells one wait from
// another (a pause from a time-out, one time-out from two), not how fast the
// machine is: each case runs at a clock scale at which the room between its two
// bounds is at least 900 ms of real time, so that a stall of a loaded machine
// (or a sanitizer) does not pass for the longer wait.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "platform/clock.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/time_scale.h"

using sim::FaultRule;
using sim::FrameKind;
using sim::SimConfig;
using testing_support::EngineHarness;
using TimePoint = std::chrono::steady_clock::time_point;

namespace {

constexpr uint32_t kBlock5 = 0x40000 + 256 * 5;

// The `nth` (from 0; -1 the last) frame of `kind` at `address` (-1: any).
TimePoint At(const std::vector<sim::LoggedFrame>& log, FrameKind kind, int64_t address, int nth) {
    std::vector<TimePoint> found;
    for (const sim::LoggedFrame& frame : log) {
        if (frame.kind == kind && (address < 0 || frame.address == address)) found.push_back(frame.sentAt);
    }
    EXPECT_FALSE(found.empty());
    if (found.empty()) return {};
    return nth < 0 ? found.back() : found.at(static_cast<size_t>(nth));
}

struct Frame {
    FrameKind kind;
    int64_t address;
    int nth;
};

enum class Until { Frame, TheEnd };   // `to` is a frame, or the worker's end
enum class From { Frame, TheFrameBefore };  // `from` is a frame, or the frame before `to`

struct WaitCase {
    const char* name;
    std::vector<FaultRule> rules;
    Frame from, to;  // the wait lies between these
    double atLeastMs, belowMs;
    Until until = Until::Frame;
    From since = From::Frame;
};
// Real milliseconds between a case's bounds, at least.
constexpr double kRoomRealMs = 900;
// The fastest clock at which the room between the bounds is kRoomRealMs of real time.
double ScaleFor(const WaitCase& c) {
    const double scale = kRoomRealMs / (c.belowMs - c.atLeastMs);
    return scale < 1.0 ? scale : 1.0;
}
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class Waits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(Waits, LastAsLongAsTheProtocolSays) {
    const WaitCase& c = GetParam();
    platform::ScopedClockScale fast(testclock::Fast(ScaleFor(c)));
    SimConfig config;
    config.rules = c.rules;
    EngineHarness h(config, midi::VirtualMidiService::Completion::BeforeReturn);
    ASSERT_TRUE(h.RunUpdate());
    const TimePoint ended = platform::Clock::Now();
    ASSERT_TRUE(h.service.WaitIdle(20000));
    const auto log = h.device.Log();
    const TimePoint to = c.until == Until::TheEnd ? ended : At(log, c.to.kind, c.to.address, c.to.nth);
    TimePoint from = At(log, c.from.kind, c.from.address, c.from.nth);
    if (c.since == From::TheFrameBefore) {
        for (const sim::LoggedFrame& frame : log) {
            if (frame.sentAt < to) from = frame.sentAt;
        }
    }
    const double ms = std::chrono::duration<double, std::milli>(to - from).count() / platform::Clock::Scale();
    EXPECT_GE(ms, c.atLeastMs);
    EXPECT_LT(ms, c.belowMs);
}

FaultRule Rule(FrameKind kind, int64_t address, int times, std::vector<int> replies) {
    return FaultRule{kind, address, 0, times, std::move(replies), 0, false, 0};
}

INSTANTIATE_TEST_SUITE_P(
    Protocol, Waits,
    ::testing::Values(
        // 10000 ms for the identity answer, then a 500 ms pause.
        WaitCase{"IdentityTimeOutAndPause", {Rule(FrameKind::IdentityRequest, -1, 1, {})},
                 {FrameKind::IdentityRequest, -1, 0}, {FrameKind::IdentityRequest, -1, 1}, 10500, 15000},
        // The begin's answer, then 500 ms before the first erase.
        WaitCase{"PauseBeforeTheErase", {}, {FrameKind::Begin, -1, 0}, {FrameKind::Erase, -1, 0}, 500, 1500},
        // 30000 ms for an erase's answer, then "Time out error(3)".
        WaitCase{"EraseTimeOut", {Rule(FrameKind::Erase, 0x7F000, 1, {})}, {FrameKind::Erase, -1, 0}, {}, 30000,
                 45000, Until::TheEnd},
        // 1000 ms for a block's answer, then a 100 ms pause before it goes again.
        WaitCase{"BlockTimeOutAndPause", {Rule(FrameKind::Write, kBlock5, 1, {})}, {FrameKind::Write, kBlock5, 0},
                 {FrameKind::Write, kBlock5, 1}, 1100, 2100},
        // An error answer: the 100 ms pause alone.
        WaitCase{"BlockRefusedAndPause", {Rule(FrameKind::Write, kBlock5, 1, {1})}, {FrameKind::Write, kBlock5, 0},
                 {FrameKind::Write, kBlock5, 1}, 100, 1000},
        // A block that went again: the next waits up to 2000 ms for the first copy's answer.
        WaitCase{"NextBlockAfterARepeat", {Rule(FrameKind::Write, kBlock5, 1, {})}, {FrameKind::Write, kBlock5, 1},
                 {FrameKind::Write, kBlock5 + 256, 0}, 2000, 4000},
        // The last block's own answer is awaited, 1000 ms, before the end frame.
        WaitCase{"EndAfterTheLastBlock", {}, {FrameKind::Write, -1, -1}, {FrameKind::End, -1, 0}, 1000, 2000},
        // In doubt (a block answered twice): the line quiet for 2000 ms after the
        // last answer, which came after the last frame, before the update starts over.
        WaitCase{"StartingOverAfterAQuietLine",
                 {FaultRule{FrameKind::Write, kBlock5, 0, 1, {sim::kNormalReply, sim::kNormalReply}, 0, false, 0}},
                 {}, {FrameKind::IdentityRequest, -1, 1}, 2000, 6000, Until::Frame, From::TheFrameBefore}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
