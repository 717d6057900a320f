// The device's answers carry no address: these cases make sure that an answer
// is only ever taken for the request it belongs to, and that a failure is never
// shown as a completed update.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/time_scale.h"
#include "platform/clock.h"
#include "engine/region_table.h"
#include "res/embedded_images.h"
#include "res/resource_ids.h"
#include "res/strings.h"
#include "tests/support/engine_fixture.h"

using sim::FaultRule;
using sim::FrameKind;
using sim::SimConfig;
using testing_support::EngineHarness;

namespace {

std::vector<uint8_t> MainImage() {
    ImageView view;
    EXPECT_TRUE(FindImage(IDR_IMAGE_MAIN, &view));
    return std::vector<uint8_t>(view.data, view.data + view.size);
}

size_t WritesAt(const sim::SimDevice& device, uint32_t address) {
    size_t n = 0;
    for (const auto& f : device.LogOf(FrameKind::Write)) n += f.address == address ? 1 : 0;
    return n;
}

FaultRule Late(FrameKind kind, int64_t address, int64_t delayMs) {
    return FaultRule{kind, address, 0, 1, {sim::kNormalReply}, delayMs, false, 0};
}

// Faults of the line and the device that once shifted every later answer by
// one request; each update must end as completed with the image in place (over
// the older firmware the device held), the device having answered each request
// before the next one went out.
struct LineFault {
    const char* name;
    std::function<void(SimConfig&)> apply;
    uint32_t refusedBlock;  // a block sent twice because it was refused once; 0 for none
    bool mayStopSafely = false;  // "Transfer error occurred." is a right end too
};
// A device that answers more often than the host sends can make the host take a
// surplus answer for its next frame; the update then must never say "completed"
// over a missing block: it starts over, and completes with every block in place,
// or fails.

void PrintTo(const LineFault& c, std::ostream* os) { *os << c.name; }

class ReplyMatching : public ::testing::TestWithParam<LineFault> {};

TEST_P(ReplyMatching, UpdateCompletesWithEveryBlockInPlace) {
    platform::ScopedClockScale fast(testclock::Fast(0.05));
    SimConfig config;
    config.replyDelayMs = 30;  // the device answers every frame 30 ms after it arrives
    GetParam().apply(config);
    EngineHarness h(config, midi::VirtualMidiService::Completion::BeforeReturn);
    ASSERT_TRUE(h.RunUpdate());
    ASSERT_TRUE(h.service.WaitIdle(200000));
    if (GetParam().mayStopSafely && !h.feedback.Boxes().empty()) {
        EXPECT_EQ(h.feedback.Boxes()[0].text, "Transfer error occurred.");
        EXPECT_EQ(h.Count(FrameKind::End), 0u);
        return;
    }
    ASSERT_TRUE(h.feedback.Boxes().empty()) << h.feedback.Boxes()[0].text;
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_EQ(h.device.ReadFlash(0x40000, 0x40000), MainImage());
    EXPECT_EQ(h.device.OverlappedRequests(), 0u) << "a request went out before the previous answer";
    if (GetParam().refusedBlock != 0) {
        // Sent again after its refusal: no surplus answer passed for its repeat. More
        // than twice only when an answer came after its 1000 ms (50 ms of real time
        // here) on a loaded machine, which the engine rightly treats as a time-out.
        EXPECT_GE(WritesAt(h.device, GetParam().refusedBlock), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ReplyMatching,
    ::testing::Values(
        LineFault{"LateAnswerThenRefusedBlock",
                  [](SimConfig& c) {
                      c.rules.push_back(Late(FrameKind::Write, 0x40000 + 256 * 100, 1155));
                      c.rules.push_back(FaultRule{FrameKind::Write, 0x40000 + 256 * 110, 0, 1, {1}, 0, false, 0});
                  },
                  0x40000 + 256 * 110},
        LineFault{"EveryAnswerDuplicated",
                  [](SimConfig& c) {
                      c.rules.push_back(FaultRule{FrameKind::Write, -1, 0, 1 << 30,
                                                  {sim::kNormalReply, sim::kNormalReply}, 0, false, 0});
                  },
                  0, true},
        LineFault{"AnswerDuplicatedThenBlockRefused",
                  [](SimConfig& c) {
                      c.rules.push_back(FaultRule{FrameKind::Write, 0x40000 + 256 * 3, 0, 1,
                                                  {sim::kNormalReply, sim::kNormalReply}, 0, false, 0});
                      c.rules.push_back(FaultRule{FrameKind::Write, 0x40000 + 256 * 9, 0, 1, {1}, 0, false, 0});
                  },
                  0x40000 + 256 * 9, true},
        LineFault{"HostFramesEchoed", [](SimConfig& c) { c.echoHostFrames = true; }, 0},
        LineFault{"AnswerHeldForABurst",
                  [](SimConfig& c) {
                      FaultRule rule = Late(FrameKind::Write, 0x40000 + 256 * 7, 0);
                      rule.holdUntilNext = true;
                      c.rules.push_back(rule);
                      c.rules.push_back(FaultRule{FrameKind::Write, 0x40000 + 256 * 8, 0, 1, {1}, 0, false, 0});
                  },
                  0x40000 + 256 * 8},
        LineFault{"LateIdentityAnswer",
                  [](SimConfig& c) { c.rules.push_back(Late(FrameKind::IdentityRequest, -1, 12000)); }, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The ordinary faults of a line and a device, each proven from the answers alone
// (nothing is read back: the update sends only the frames of its exchange), and
// those whose answers cannot show whose answer was taken: the update then starts
// over from the identity request, once, and completes if the second pass is
// clean. Every update that completes leaves MAIN equal to the image, over the
// older firmware the device held; one that does not sends no end frame.
struct PassCase {
    const char* name;
    std::vector<FaultRule> rules;
    size_t passes;    // begin frames the device saw
    bool completes;   // else "Transfer error occurred."
};
void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

class Passes : public ::testing::TestWithParam<PassCase> {};

TEST_P(Passes, CompleteOnlyWhatTheAnswersProve) {
    platform::ScopedClockScale fast(testclock::Fast(0.05));
    SimConfig config;
    config.replyDelayMs = 20;
    config.rules = GetParam().rules;
    EngineHarness h(config, midi::VirtualMidiService::Completion::BeforeReturn);
    ASSERT_TRUE(h.RunUpdate());
    EXPECT_EQ(h.Count(FrameKind::Begin), GetParam().passes);
    EXPECT_EQ(h.Count(FrameKind::Read), 0u) << "nothing is read back";
    EXPECT_EQ(h.device.OverlappedRequests(), 0u) << "a request went out before the previous answer";
    if (!GetParam().completes) {
        ASSERT_EQ(h.feedback.Boxes().size(), 1u) << h.feedback.Text(IDC_STATUS_TEXT);
        EXPECT_EQ(h.feedback.Boxes()[0].text, "Transfer error occurred.");
        EXPECT_EQ(h.Count(FrameKind::End), 0u);
        return;
    }
    ASSERT_TRUE(h.feedback.Boxes().empty()) << h.feedback.Boxes()[0].text;
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_EQ(h.device.ReadFlash(0x40000, 0x40000), MainImage());
    // The port is done with the end frame before the service thread hands it to
    // the device, so the worker can end before the device has it.
    EXPECT_TRUE(h.WaitForFrames(FrameKind::End, 1, std::chrono::seconds(5)));
    EXPECT_EQ(h.Count(FrameKind::End), 1u);
}

FaultRule Block(int block, int times, std::vector<int> replies, int64_t delayMs = 0, int64_t intervalMs = 0) {
    return FaultRule{FrameKind::Write, 0x40000 + 256 * block, 0, times, std::move(replies), delayMs, false, intervalMs};
}
// The block's answer, and a copy of it that goes out when the block after it
// arrives: taken for that block, it shifts every later answer by one.
FaultRule CopiedIntoTheNextBlock(int block, int times = 1) {
    FaultRule rule = Block(block, times, {sim::kNormalReply});
    rule.copyAtRequest = 1;
    return rule;
}

INSTANTIATE_TEST_SUITE_P(
    Update, Passes,
    ::testing::Values(
        PassCase{"Clean", {}, 1, true},
        PassCase{"OneDroppedAnswer", {Block(5, 1, {})}, 1, true},
        PassCase{"ABlockRefusedThreeTimes", {Block(5, 3, {1})}, 1, true},
        PassCase{"ABlockUnanswered31Times", {Block(5, 31, {})}, 1, true},
        PassCase{"ALateAnswer", {Block(5, 1, {sim::kNormalReply}, 1155)}, 1, true},
        PassCase{"EveryAttemptAnsweredLate", {Block(5, 3, {sim::kNormalReply}, 1900)}, 1, true},
        PassCase{"ALateIdentityAnswer", {Late(FrameKind::IdentityRequest, -1, 12000)}, 1, true},
        // The read-back's case: every block's count adds up, block 4 is missing.
        PassCase{"ACopiedAnswerThenARefusal", {CopiedIntoTheNextBlock(2), Block(4, 1, {1})}, 2, true},
        PassCase{"ADuplicatedAnswer", {Block(7, 1, {sim::kNormalReply, sim::kNormalReply})}, 2, true},
        PassCase{"AnErrorThenASuccessForOneBlock", {Block(5, 1, {2, sim::kNormalReply}, 0, 1500)}, 2, true},
        PassCase{"ACopiedAnswerBeforeTheLastBlockRefusedOnce",
                 {CopiedIntoTheNextBlock(1022), Block(1023, 1, {1})}, 2, true},
        PassCase{"InDoubtTwice", {CopiedIntoTheNextBlock(2, 2), Block(4, 2, {1})}, 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The ordinary faults again, against slow devices and answers seconds late: each
// completes, in one pass unless an answer comes later than the 2 s it is given. A write of 32 blocks keeps a device that answers in
// 900 ms short; at a clock of 0.1 the 100 ms between its answer and the block's
// time-out are 10 ms of real time.
struct SlowCase {
    const char* name;
    int64_t replyDelayMs;
    std::vector<FaultRule> rules;
    size_t passes = 1;   // begin frames the device saw
    bool inStep = true;  // each request waited for the answer to the one before
};
void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowPasses : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowPasses, Complete) {
    platform::ScopedClockScale fast(testclock::Fast(0.1));
    SimConfig config;
    config.replyDelayMs = GetParam().replyDelayMs;
    config.rules = GetParam().rules;
    EngineHarness h(config, midi::VirtualMidiService::Completion::BeforeReturn);
    constexpr int32_t kWritten = 32 * 256;
    static constexpr ImageRegion kShortWrite[] = {{RegionErase, 0x40000, 0x40000, 0},
                                                  {RegionWrite, 0x40000, kWritten, IDR_IMAGE_MAIN}};
    h.SetRegionTable(kShortWrite);
    ASSERT_TRUE(h.RunUpdate());
    ASSERT_TRUE(h.feedback.Boxes().empty()) << h.feedback.Boxes()[0].text;
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_EQ(h.Count(FrameKind::Begin), GetParam().passes);
    const auto main = h.device.ReadFlash(0x40000, 0x40000);
    const auto image = MainImage();
    EXPECT_TRUE(std::equal(main.begin(), main.begin() + kWritten, image.begin()));
    EXPECT_TRUE(std::all_of(main.begin() + kWritten, main.end(), [](uint8_t b) { return b == 0xFF; }));
    if (GetParam().inStep) {
        EXPECT_EQ(h.device.OverlappedRequests(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Update, SlowPasses,
    ::testing::Values(
        SlowCase{"AnAnswer1500MsLate", 20, {Block(5, 1, {sim::kNormalReply}, 1480)}},
        SlowCase{"AnAnswer2500MsLate", 20, {Block(5, 1, {sim::kNormalReply}, 2480)}},
        // Later than the 2 s it is given: taken for a later block, it shifts the
        // answers by one; the last block's own answer is then one too many.
        SlowCase{"AnAnswer4000MsLate", 20, {Block(5, 1, {sim::kNormalReply}, 3980)}, 2, false},
        SlowCase{"ADeviceAnswering600To900Ms", 600,
                 {Block(3, 1, {sim::kNormalReply}, 300), Block(4, 1, {sim::kNormalReply}, 150),
                  Block(20, 1, {sim::kNormalReply}, 300)}},
        SlowCase{"ADevice600MsRefusingABlockThreeTimes", 600, {Block(7, 3, {1})}},
        SlowCase{"ADevice600MsLeavingABlockUnanswered31Times", 600, {Block(7, 31, {})}},
        SlowCase{"ADevice300MsDroppingAnAnswer", 300, {Block(9, 1, {})}}),
    [](const auto& info) { return std::string(info.param.name); });

// MAIN holds the older firmware; the tail erase is answered twice, the copy
// 20 ms after the whole-range erase arrived; that erase is refused at once, and
// the device does not erase on a refusal. The copy is the next answer the host
// waits for after the refusal: taken for the erase's success, the blocks went
// over unerased flash and the update said "completed". Now the success after the
// refusal is never taken: the whole-range erase goes again once the line is
// quiet, and only its own answer accepts it.
TEST(EraseRefused, IsNeverAcceptedOnAnotherRequestsAnswer) {
    platform::ScopedClockScale fast(testclock::Fast(0.05));
    SimConfig config;
    FaultRule tail{FrameKind::Erase, 0x7F000, 0, 1, {sim::kNormalReply}, 0, false, 0};
    tail.copyAtRequest = 1;
    tail.copyDelayMs = 20;
    config.rules.push_back(tail);
    config.rules.push_back(FaultRule{FrameKind::Erase, 0x40000, 0, 1, {1}, 0, false, 0});
    EngineHarness h(config);
    ASSERT_NE(h.device.ReadFlash(0x40000, 0x40000), std::vector<uint8_t>(0x40000, 0xFF)) << "MAIN holds firmware";
    ASSERT_TRUE(h.RunUpdate());
    const bool completed = h.feedback.Text(IDC_STATUS_TEXT) == "Version update completed.";
    if (completed) {
        EXPECT_EQ(h.device.ReadFlash(0x40000, 0x40000), MainImage()) << "\"completed\" over unerased flash";
    } else {
        EXPECT_EQ(h.Count(FrameKind::End), 0u);
    }
    EXPECT_TRUE(completed) << "the repeated erase is answered cleanly";
    EXPECT_EQ(h.Count(FrameKind::Erase), 3u);
    EXPECT_EQ(h.Count(FrameKind::Begin), 1u);
}

// An identity answer that comes after its request's time-out, before the next
// attempt: the begin frame must wait for its own answer, not take the second
// identity answer for it.
TEST(ReplyMatchingOneLevelUp, ASecondIdentityAnswerIsNoBeginAnswer) {
    platform::ScopedClockScale fast(testclock::Fast(0.02));
    SimConfig config;
    config.replyDelayMs = 300;  // so that the second answer comes after the begin frame went out
    config.rules.push_back(Late(FrameKind::IdentityRequest, -1, 9900));
    config.rules.push_back(FaultRule{FrameKind::Begin, -1, 0, 1 << 30, {}, 0, false, 0});
    EngineHarness h(config);
    ASSERT_TRUE(h.RunUpdate());
    ASSERT_EQ(h.feedback.Boxes().size(), 1u);
    EXPECT_EQ(h.feedback.Boxes()[0].text, "Time out error(2)");
    EXPECT_EQ(h.Count(FrameKind::Erase), 0u);
}

// A device that answers the identity request with a status frame is not accepted
// on the codes of the device checked before it.
TEST(ReplyMatchingOneLevelUp, IdentityCodesAreClearedBeforeEachRequest) {
    platform::ScopedClockScale fast(testclock::Fast(0.02));
    EngineHarness h;
    ASSERT_TRUE(h.RunVersionCheck());
    ASSERT_EQ(h.feedback.Boxes().size(), 1u);
    EXPECT_EQ(h.feedback.Boxes()[0].caption, "Version Information");
    h.device.AddRule(FaultRule{FrameKind::IdentityRequest, -1, 0, 1 << 30, {0}, 0, false, 0});
    ASSERT_TRUE(h.RunVersionCheck());
    ASSERT_EQ(h.feedback.Boxes().size(), 2u);
    EXPECT_EQ(h.feedback.Boxes()[1].text, "Illegal device connected.");
    EXPECT_EQ(h.Count(FrameKind::Read), 3u) << "no read for the second check";
}

// A read answered after its time-out: the check fails; the next check, started at
// once, must not take that late answer for one of its reads and so show one
// area's bytes for another's.
TEST(ReplyMatchingOneLevelUp, ALateReadAnswerShiftsNoLaterReport) {
    platform::ScopedClockScale fast(testclock::Fast(0.02));
    SimConfig config;
    config.replyDelayMs = 200;
    config.bootVersion = "0.91";
    config.subVersion = "0.92";
    config.mainVersion = "0.93";
    config.rules.push_back(Late(FrameKind::Read, 0xBFFE0, 31000));  // SUB, just after its time-out
    EngineHarness h(config);
    ASSERT_TRUE(h.RunVersionCheck());
    ASSERT_EQ(h.feedback.Boxes().size(), 1u);
    EXPECT_EQ(h.feedback.Boxes()[0].text, "Time out error(6)");
    ASSERT_TRUE(h.RunVersionCheck());
    ASSERT_EQ(h.feedback.Boxes().size(), 2u);
    char expected[256];
    std::snprintf(expected, sizeof expected, texts::kVersionReportFormat, "0.91", "  ", "    ", "0.92", "  ", "    ",
                  "0.93", "->", "1.10");
    EXPECT_EQ(h.feedback.Boxes()[1].text, expected);
}

// The BOOT read answered twice, 100 ms apart, by a device that answers 200 ms
// after a request: the second answer comes after the SUB read went out and
// before its own answer, and reads like it. The check must never show BOOT's
// bytes for SUB: it shows the device's own versions or fails with an error box.
TEST(ReplyMatchingOneLevelUp, ADuplicatedReadAnswerShowsNoOtherAreasVersion) {
    platform::ScopedClockScale fast(testclock::Fast(0.2));
    SimConfig config;
    config.replyDelayMs = 200;
    config.bootVersion = "0.91";
    config.subVersion = "0.92";
    config.mainVersion = "0.93";
    config.rules.push_back(
        FaultRule{FrameKind::Read, 0x3FFE0, 0, 1, {sim::kNormalReply, sim::kNormalReply}, 0, false, 100});
    EngineHarness h(config);
    ASSERT_TRUE(h.RunVersionCheck());
    const auto boxes = h.feedback.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    const auto& box = boxes[0];
    if (box.caption == "Error") {
        EXPECT_EQ(box.text, "Illegal device connected.");
        return;
    }
    char expected[256];
    std::snprintf(expected, sizeof expected, texts::kVersionReportFormat, "0.91", "  ", "    ", "0.92", "  ", "    ",
                  "0.93", "->", "1.10");
    EXPECT_EQ(box.text, expected);
}

// An end frame that did not go out ends in an error box, not in "completed".
TEST(ReplyMatchingEnd, ARefusedEndFrameIsNoCompletedUpdate) {
    // The output port refuses the send that follows the last accepted block.
    class FailEndFeedback : public testing_support::RecordingFeedback {
    public:
        explicit FailEndFeedback(midi::VirtualMidiService& s) : m_service(s) {}
        void Progress(Phase phase, int done, int total) override {
            RecordingFeedback::Progress(phase, done, total);
            if (done == 262144) m_service.FailOperation(midi::VirtualMidiService::Op::OutLongMsg, 1);
        }

    private:
        midi::VirtualMidiService& m_service;
    };
    midi::VirtualMidiService service(midi::VirtualMidiService::Completion::BeforeReturn);
    sim::SimDevice device;
    sim::VirtualAttachment attachment(service, device, "MERQ TRV-62");
    FailEndFeedback feedback(service);
    UpdaterCore core(service, feedback);
    ASSERT_TRUE(core.StartReceiver());
    core.OnExecute(0, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!core.WorkersFinished() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(core.WorkersFinished());
    ASSERT_EQ(feedback.Boxes().size(), 1u);
    EXPECT_EQ(feedback.Boxes()[0].text, "Transfer error occurred.");
    EXPECT_NE(feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_TRUE(feedback.Enabled(IDC_EXECUTE));
    EXPECT_TRUE(feedback.Enabled(IDC_RESCAN));
    EXPECT_FALSE(core.Busy());
    EXPECT_EQ(device.LogOf(FrameKind::End).size(), 0u);
    testing_support::ExpectNoViolations(device);
}

// A send that fails because the window is closing shows nothing: the closing
// state is set before the ports close.
TEST(ReplyMatchingEnd, ASendCutShortByClosingShowsNoBox) {
    for (int round = 0; round < 20; ++round) {
        midi::VirtualMidiService service;
        sim::SimDevice device;
        sim::VirtualAttachment attachment(service, device, "MERQ TRV-62");
        testing_support::RecordingFeedback feedback;
        UpdaterCore core(service, feedback);
        ASSERT_TRUE(core.StartReceiver());
        service.SetOutputStalled(true);  // the identity request is still on its way
        core.OnExecute(0, 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (service.CallCount(midi::VirtualMidiService::Op::OutLongMsg) == 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        core.OnDestroy();
        core.JoinWorkers();
        ASSERT_TRUE(feedback.Boxes().empty()) << feedback.Boxes()[0].text;
        testing_support::ExpectNoViolations(device);
    }
}

}  // namespace
