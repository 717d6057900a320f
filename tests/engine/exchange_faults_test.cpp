// Faults around the request/answer exchange, each against the simulated device:
// a late answer that the next operation must not wait for again, echoes that
// must not swallow the device's own frames, a surplus answer before the end
// frame, and an identity answer in the pause between attempts.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "res/embedded_images.h"
#include "res/resource_ids.h"
#include "res/strings.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/time_scale.h"

using sim::FaultRule;
using sim::FrameKind;
using sim::SimConfig;
using testing_support::EngineHarness;
using SteadyClock = std::chrono::steady_clock;

namespace {

FaultRule Late(FrameKind kind, int64_t address, int64_t delayMs, int times = 1) {
    return FaultRule{kind, address, 0, times, {sim::kNormalReply}, delayMs, false, 0};
}

std::vector<uint8_t> MainImage() {
    ImageView view;
    EXPECT_TRUE(FindImage(IDR_IMAGE_MAIN, &view));
    return std::vector<uint8_t>(view.data, view.data + view.size);
}

// Device milliseconds from `since` until the device has `count` frames of `kind`.
double DeviceMsUntil(EngineHarness& h, FrameKind kind, size_t count, SteadyClock::time_point since) {
    EXPECT_TRUE(h.WaitForFrames(kind, count));
    const double realMs = std::chrono::duration<double, std::milli>(SteadyClock::now() - since).count();
    return realMs / platform::Clock::Scale();
}

bool WaitForHostAnswer(EngineHarness& h, size_t count) {
    const auto deadline = SteadyClock::now() + std::chrono::seconds(5);
    while (h.device.HostAnswers().size() < count) {
        if (SteadyClock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The waits below are told apart in real time scaled to program time, so a
// stall of the test's threads counts as program time too: at a tenth of real
// time the bounds leave 100 ms (at once against the late answer's 2 s wait) and
// 400 ms (the 2 s wait against the late answer's own 40 s and more) of real time
// to a loaded machine.

// The BOOT read is answered 3 s after its time-out, while "Time out error(6)" is
// open; the user closes the box and presses "Version Check" again.
TEST(LateAnswer, TheNextCheckStartsAtOnceWhenTheLateAnswerIsIn) {
    platform::ScopedClockScale fast(testclock::Fast(0.1));
    SimConfig config;
    config.rules.push_back(Late(FrameKind::Read, 0x3FFE0, 33000));
    EngineHarness h(config);
    h.feedback.onBox = [](const auto&) { platform::SleepMs(6000); };  // the user reads the box
    ASSERT_TRUE(h.RunVersionCheck());
    ASSERT_EQ(h.feedback.Boxes().size(), 1u);
    EXPECT_EQ(h.feedback.Boxes()[0].text, "Time out error(6)");
    h.feedback.onBox = nullptr;
    const auto pressed = SteadyClock::now();
    h.core->OnVersionCheck(0, 0);
    EXPECT_LT(DeviceMsUntil(h, FrameKind::IdentityRequest, 2, pressed), 1000.0);
    ASSERT_TRUE(h.WaitForWorkers());
    ASSERT_EQ(h.feedback.Boxes().size(), 2u);
    EXPECT_EQ(h.feedback.Boxes()[1].caption, "Version Information");
    for (const auto& event : h.feedback.Events()) EXPECT_EQ(event.find("late answer"), std::string::npos) << event;
}

// The late answer is not in yet when the user presses again: the wait is short
// and the status field says what it waits for.
TEST(LateAnswer, AWaitForALateAnswerIsShortAndSaysSo) {
    platform::ScopedClockScale fast(testclock::Fast(0.1));
    SimConfig config;
    config.rules.push_back(Late(FrameKind::Read, 0x3FFE0, 45000));
    EngineHarness h(config);
    ASSERT_TRUE(h.RunVersionCheck());
    ASSERT_EQ(h.feedback.Boxes().size(), 1u);
    const auto pressed = SteadyClock::now();
    h.core->OnVersionCheck(0, 0);
    EXPECT_LT(DeviceMsUntil(h, FrameKind::IdentityRequest, 2, pressed), 6000.0);
    ASSERT_TRUE(h.WaitForWorkers());
    const std::string waiting = std::string("text ") + std::to_string(IDC_STATUS_TEXT) + " '" +
                                texts::kWaitingForLateAnswer + "'";
    const auto events = h.feedback.Events();
    EXPECT_NE(std::find(events.begin(), events.end(), waiting), events.end());
    ASSERT_EQ(h.feedback.Boxes().size(), 2u);
    EXPECT_EQ(h.feedback.Boxes()[1].caption, "Version Information");
}

// The device's own identity request, after the host's went unanswered.
TEST(Echoes, TheDevicesIdentityRequestIsAnsweredAfterTimeOut1) {
    platform::ScopedClockScale fast(testclock::Fast(0.02));
    SimConfig config;
    config.rules.push_back(FaultRule{FrameKind::IdentityRequest, -1, 0, 1 << 30, {}, 0, false, 0});
    EngineHarness h(config);
    ASSERT_TRUE(h.RunUpdate());
    ASSERT_EQ(h.feedback.Boxes().size(), 1u);
    EXPECT_EQ(h.feedback.Boxes()[0].text, "Time out error(1)");
    h.device.SendIdentityRequest(0x00);  // byte for byte the host's own request
    ASSERT_TRUE(WaitForHostAnswer(h, 1));
    EXPECT_EQ(h.device.HostAnswers()[0].size(), 15u);
}

// Device command 04 after a completed update reads like the host's end frame.
TEST(Echoes, ACommandAfterACompletedUpdateIsAcknowledged) {
    platform::ScopedClockScale fast(testclock::Fast(0.02));
    EngineHarness h;
    ASSERT_TRUE(h.RunUpdate());
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    h.device.SendDeviceCommand(0x04);
    ASSERT_TRUE(WaitForHostAnswer(h, 1));
    EXPECT_EQ(h.device.HostAnswers()[0], sim::SimDevice::StatusReply(0));
}

// A device that accepts each block with a copy of its write frame is heard.
TEST(Echoes, ADeviceThatAcknowledgesWithACopyIsHeard) {
    platform::ScopedClockScale fast(testclock::Fast(0.02));
    SimConfig config;
    config.ackWritesWithCopy = true;
    EngineHarness h(config);
    ASSERT_TRUE(h.RunUpdate());
    ASSERT_TRUE(h.feedback.Boxes().empty()) << h.feedback.Boxes()[0].text;
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_EQ(h.device.ReadFlash(0x40000, 0x40000), MainImage());
}

// The device's command 01 right after the begin frame reads like that frame
// coming back, so the line looks looped; the device then follows its error to
// the whole-range erase with status 0 1.5 s later, byte for byte the host's
// acknowledgement of that command, within its echo window. Taken for the echo,
// it is no answer to count, but the line was not quiet: the erase goes again
// only 2 s after it. (Before, the repeat went 2 s after the error, 500 ms after
// the success, and the device flagged it.)
TEST(Echoes, ASuccessReadAsAnEchoKeepsTheLineFromQuiet) {
    platform::ScopedClockScale fast(testclock::Fast(0.1));
    SimConfig config;
    config.rules.push_back(FaultRule{FrameKind::Erase, 0x40000, 0, 1, {1, sim::kNormalReply}, 0, false, 1500});
    EngineHarness h(config);
    h.core->OnExecute(0, 0);
    ASSERT_TRUE(h.WaitForFrameAt(FrameKind::Erase, 0x40000));
    h.device.SendDeviceCommand(0x01);  // 50 ms of real time after the begin frame
    ASSERT_TRUE(h.WaitForWorkers());
    ASSERT_TRUE(h.feedback.Boxes().empty()) << h.feedback.Boxes()[0].text;
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    ASSERT_EQ(h.device.HostAnswers().size(), 1u);
    const auto erases = h.device.LogOf(FrameKind::Erase);
    ASSERT_EQ(erases.size(), 3u);  // the tail; the whole range, refused; the whole range again
    const double gapMs =
        std::chrono::duration<double, std::milli>(erases[2].sentAt - erases[1].sentAt).count() / platform::Clock::Scale();
    EXPECT_GE(gapMs, 1500.0 + 2000.0);
    EXPECT_EQ(h.device.ReadFlash(0x40000, 0x40000), MainImage());
}

// A delayed duplicate answer to the last block but one is taken for the last
// block, which the device refuses: its refusal comes after the host took the
// duplicate for its answer.
TEST(Surplus, ADuplicateAndARefusedLastBlockAreNoCompletedUpdate) {
    platform::ScopedClockScale fast(testclock::Fast(0.1));
    SimConfig config;
    config.rules.push_back(
        FaultRule{FrameKind::Write, 0x7FE00, 0, 1, {sim::kNormalReply, sim::kNormalReply}, 0, false, 100});
    config.rules.push_back(FaultRule{FrameKind::Write, 0x7FF00, 0, 1, {1}, 200, false, 0});
    EngineHarness h(config, midi::VirtualMidiService::Completion::BeforeReturn);
    ASSERT_TRUE(h.RunUpdate());
    ASSERT_TRUE(h.service.WaitIdle(20000));
    if (h.feedback.Boxes().empty()) {
        // Completed only with every block in place.
        EXPECT_EQ(h.device.ReadFlash(0x40000, 0x40000), MainImage()) << "\"completed\" over a refused block";
        return;
    }
    EXPECT_EQ(h.feedback.Boxes()[0].text, "Transfer error occurred.");
    EXPECT_EQ(h.Count(FrameKind::End), 0u);
}

// A device that always answers the identity request 10.25 s late: the answer
// comes in the middle of the pause before the second attempt, and counts. (At a
// clock of 0.1 the pause is 50 ms of real time, 25 ms on either side.)
TEST(Identity, AnAnswerInThePauseCounts) {
    platform::ScopedClockScale fast(testclock::Fast(0.1));
    SimConfig config;
    config.rules.push_back(Late(FrameKind::IdentityRequest, -1, 10250, 1 << 30));
    EngineHarness h(config);
    ASSERT_TRUE(h.RunUpdate());
    ASSERT_TRUE(h.feedback.Boxes().empty()) << h.feedback.Boxes()[0].text;
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_EQ(h.Count(FrameKind::IdentityRequest), 1u);
}

// The first identity request answered 1.5 s after the second went out, the
// second 2.5 s after it: the late answer counts, but the begin frame waits for
// the second request's own answer (stop-and-wait).
TEST(Identity, AnEarlierAttemptsLateAnswerWaitsForTheNewestAttemptsOwn) {
    platform::ScopedClockScale fast(testclock::Fast(0.05));
    SimConfig config;
    config.rules.push_back(Late(FrameKind::IdentityRequest, -1, 12000));
    config.rules.push_back(Late(FrameKind::IdentityRequest, -1, 2500));
    EngineHarness h(config);
    ASSERT_TRUE(h.RunUpdate());
    ASSERT_TRUE(h.feedback.Boxes().empty()) << h.feedback.Boxes()[0].text;
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_EQ(h.Count(FrameKind::IdentityRequest), 2u);
    EXPECT_EQ(h.device.OverlappedRequests(), 0u) << "the begin frame went out before the second identity answer";
}

}  // namespace

namespace {

// A device answering every frame in 300 ms: block 9 answered twice, 150 ms
// apart; block 10 refused once; block 20's answer lost. The copy is taken for
// block 10, block 10's refusal for block 11, and from then on each block takes
// the previous block's answer; the lost answer evens out the count of the whole
// write. Block 10 must not pass for written.
TEST(Surplus, ACopyARefusalAndALostAnswerLeaveNoBlockUnwritten) {
    platform::ScopedClockScale fast(testclock::Fast(0.02));
    SimConfig config;
    config.replyDelayMs = 300;
    config.rules.push_back(
        FaultRule{FrameKind::Write, 0x40000 + 256 * 9, 0, 1, {sim::kNormalReply, sim::kNormalReply}, 0, false, 150});
    config.rules.push_back(FaultRule{FrameKind::Write, 0x40000 + 256 * 10, 0, 1, {2}, 0, false});
    config.rules.push_back(FaultRule{FrameKind::Write, 0x40000 + 256 * 20, 0, 1, {}, 0, false});
    EngineHarness h(config);
    ASSERT_TRUE(h.RunUpdate());
    if (h.feedback.Boxes().empty()) {
        EXPECT_EQ(h.device.ReadFlash(0x40000, 0x40000), MainImage()) << "\"completed\" over an unwritten block";
    }
    // Block 11's repeat is answered within the device's answer time after block
    // 11 was accepted: one answer too many, and the update starts over.
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_EQ(h.Count(FrameKind::Begin), 2u);
}

}  // namespace

namespace {

// The last block answered twice, 300 ms apart: the pass is in doubt, and the
// update starts over once the line has been quiet. A third copy of that answer
// comes 500 ms after the second pass's identity request reached the device,
// which answers that request 1 s late. That status answer is the first pass's,
// not the device's answer to the identity request ("Illegal device connected.").
TEST(StartOver, AFirstPassAnswerIsNotTakenForTheIdentity) {
    platform::ScopedClockScale fast(testclock::Fast(0.05));
    SimConfig config;
    FaultRule last{FrameKind::Write, 0x7FF00, 0, 1, {sim::kNormalReply, sim::kNormalReply}, 0, false, 300};
    last.copyAtRequest = 1;
    last.copyDelayMs = 500;
    config.rules.push_back(last);
    config.rules.push_back(FaultRule{FrameKind::IdentityRequest, -1, 1, 1, {sim::kNormalReply}, 1000, false, 0});
    EngineHarness h(config);
    ASSERT_TRUE(h.RunUpdate());
    ASSERT_TRUE(h.feedback.Boxes().empty()) << h.feedback.Boxes()[0].text;
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_EQ(h.Count(FrameKind::IdentityRequest), 2u);
    EXPECT_EQ(h.device.ReadFlash(0x40000, 0x40000), MainImage());
}

}  // namespace
