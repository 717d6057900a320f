// The protocol's time-outs at their real length, unscaled. Slow by nature: these
// carry the "realtime" label, which quick runs leave out.
#include <gtest/gtest.h>

#include <chrono>

#include "res/resource_ids.h"
#include "tests/support/engine_fixture.h"

using sim::FaultRule;
using sim::FrameKind;
using sim::SimConfig;
using testing_support::EngineHarness;
using Clock = std::chrono::steady_clock;

namespace {

// Drives the update engine against a simulated device that ignores chosen requests, then checks on
// a steady clock how long the retries took. Each fault rule has an empty reply list, so the device
// stays silent for the given number of matching requests, here 3.
TEST(RealTime, IdentityGivesUpAfterThreeTenSecondWaits) {
    SimConfig config;
    config.rules.push_back(FaultRule{FrameKind::IdentityRequest, -1, 0, 3, {}, 0, false});
    EngineHarness h(config);
    const auto start = Clock::now();
    ASSERT_TRUE(h.RunUpdate());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 31.0);  // 3 x 10000 ms + 2 x 500 ms
    // A fourth attempt would add another 10 s wait, so this bound also catches one retry too many.
    EXPECT_LT(seconds, 34.0);
    ASSERT_EQ(h.feedback.Boxes().size(), 1u);
    EXPECT_EQ(h.feedback.Boxes()[0].text, "Time out error(1)");
    const auto requests = h.device.LogOf(FrameKind::IdentityRequest);
    EXPECT_EQ(requests.size(), 3u);
}

TEST(RealTime, LostBlockAnswerIsRetriedAfterOneSecondAndAPause) {
    SimConfig config;
    config.rules.push_back(FaultRule{FrameKind::Write, 0x40000, 0, 1, {}, 0, false});
    EngineHarness h(config);
    h.core->OnExecute(0, 0);
    ASSERT_TRUE(h.WaitForFrames(FrameKind::Write, 1));
    const auto first = Clock::now();
    ASSERT_TRUE(h.WaitForFrames(FrameKind::Write, 2));
    const double gap = std::chrono::duration<double>(Clock::now() - first).count();
    // The clock starts only once the wait has noticed the first frame, so the measured gap can
    // fall slightly short of 1.1 s.
    EXPECT_GE(gap, 1.09);  // 1000 ms wait + 100 ms pause
    EXPECT_LT(gap, 1.6);
    ASSERT_TRUE(h.WaitForWorkers());
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
}

}  // namespace
