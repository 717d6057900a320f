#include "sim/sim_device.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/clock.h"
#include "protocol/frames.h"
#include "tests/support/bytes.h"

using sim::FaultRule;
using sim::FrameKind;
using sim::SimConfig;
using sim::SimDevice;
using testing_support::Ascii;
using testing_support::Bytes;
using testing_support::Hex;

namespace {

// The device with its sender captured directly, no transport in between.
class SimDeviceTest : public ::testing::Test {
protected:
    std::vector<Bytes> sent;
    // Runs parallel to `sent` only until the first Ask, which clears `sent` but leaves the delays
    // to add up over the whole test.
    std::vector<int64_t> delays;
    std::unique_ptr<SimDevice> device;

    // Replaces the device, so a test can call it again after SetUp to get a fresh one with its own
    // configuration. The captured answers and delays are kept.
    void Make(SimConfig config = {}) {
        device = std::make_unique<SimDevice>(std::move(config));
        device->SetSender([this](Bytes b, int64_t delay) {
            sent.push_back(std::move(b));
            delays.push_back(delay);
        });
    }
    void SetUp() override { Make(); }

    // Returns the last answer, or an empty vector for none; `sent` holds them all when a frame
    // draws several. Nothing here waits, so the device must call the sender before OnHostMessage
    // returns, and a delay is only recorded.
    Bytes Ask(const Bytes& frame) {
        sent.clear();
        device->OnHostMessage(frame.data(), frame.size());
        return sent.empty() ? Bytes{} : sent.back();
    }
    Bytes Write(uint32_t address, const Bytes& data) {
        // Oversized on purpose: the frame's length is known only from the builder's return value,
        // after it has written.
        Bytes frame(20000);
        frame.resize(static_cast<size_t>(
            frames::BuildWriteFrame(frame.data(), 0, data.data(), address, static_cast<int>(data.size()))));
        return Ask(frame);
    }
    Bytes Erase(uint32_t address, uint32_t size) {
        Bytes frame(16);
        frames::BuildEraseFrame(frame.data(), 0, address, size);
        return Ask(frame);
    }
    Bytes Read(uint32_t address, uint32_t count) {
        Bytes frame(17);
        frames::BuildReadFrame(frame.data(), 0, address, count);
        return Ask(frame);
    }
};

TEST_F(SimDeviceTest, AnswersIdentityAndReadsVersions) {
    EXPECT_EQ(Ask(Hex("F0 7E 00 06 01 F7")), Hex("F0 7E 00 06 02 52 72 00 07 00 31 30 30 30 F7"));
    // The read reply of "1.00" at the BOOT version field.
    const Bytes reply = Read(0x3FFE0, 4);
    ASSERT_EQ(reply.size(), 22u);
    // The four text bytes start at offset 12; five CRC bytes and F7 follow, which makes 22.
    EXPECT_EQ(Bytes(reply.begin() + 12, reply.begin() + 16), Ascii("1.00"));
}

TEST_F(SimDeviceTest, ReadReplyMatchesTheWorkedExample) {
    device->WriteFlash(0x7FFE0, Ascii("1.10"));
    EXPECT_EQ(Read(0x7FFE0, 4), Hex("F0 52 00 00 60 04 30 00 00 04 00 00 31 2E 31 30 53 47 6F 23 04 F7"));
}

TEST_F(SimDeviceTest, UpdateFramesChangeFlashAsTheDeviceWould) {
    EXPECT_EQ(Erase(0x40000, 4096), SimDevice::StatusReply(sim::kStatusNotBegun)) << "erase before begin";
    EXPECT_EQ(Ask(Hex("F0 52 00 00 01 F7")), Hex("F0 52 00 00 00 00 F7"));
    EXPECT_EQ(Erase(0x40000, 0x40000), Hex("F0 52 00 00 00 00 F7"));
    // The erase covers 0x40000 to 0x7FFFF, so 0x7FFE0 lies inside it and reads as FF.
    EXPECT_EQ(device->ReadFlash(0x7FFE0, 4), Bytes(4, 0xFF));
    EXPECT_EQ(Write(0x40000, Hex("80 FF 01 7F")), Hex("F0 52 00 00 02 F7"));
    // Reads one byte more than was written: the FF at the end shows that the write stopped after
    // four.
    EXPECT_EQ(device->ReadFlash(0x40000, 5), Hex("80 FF 01 7F FF"));
    EXPECT_EQ(Erase(0x40001, 4096), SimDevice::StatusReply(sim::kStatusBadFrame)) << "unaligned";
    EXPECT_EQ(Write(0xFFFFE, Bytes(4, 0)), SimDevice::StatusReply(sim::kStatusBadFrame)) << "beyond flash";

    Bytes frame(64);
    frame.resize(static_cast<size_t>(frames::BuildWriteFrame(frame.data(), 0, Hex("01 02 03").data(), 0x40100, 3)));
    // The CRC takes the five bytes before F7, so this hits its fourth byte. Flipping bit 0 keeps
    // the byte below 0x80, and the frame stays well-formed.
    frame[frame.size() - 3] ^= 0x01;  // damage the CRC field
    EXPECT_EQ(Ask(frame), SimDevice::StatusReply(sim::kStatusBadCrc));
    EXPECT_EQ(Ask(Hex("F0 52 00 00 04 F7")), Bytes{}) << "the end frame has no answer";
    EXPECT_EQ(device->LogOf(FrameKind::End).size(), 1u);
}

// Flash as flash is: the areas hold an older firmware; a write over it without
// an erase programs old & new, which is not the data.
TEST_F(SimDeviceTest, AreasHoldAnOlderFirmwareThatOnlyAnEraseClears) {
    const Bytes main = device->ReadFlash(0x40000, 0x40000);
    EXPECT_NE(main, Bytes(0x40000, 0xFF));
    EXPECT_EQ(Bytes(main.begin() + 0x3FFE0, main.begin() + 0x3FFE4), Ascii("1.00"));
    EXPECT_NE(device->ReadFlash(0, 0x1000), device->ReadFlash(0x40000, 0x1000)) << "each area its own";
    Ask(Hex("F0 52 00 00 01 F7"));
    const Bytes before = device->ReadFlash(0x40000, 256);
    EXPECT_EQ(Write(0x40000, Bytes(256, 0x5A)), SimDevice::OkReply());
    const Bytes after = device->ReadFlash(0x40000, 256);
    for (size_t i = 0; i < 256; ++i) ASSERT_EQ(after[i], before[i] & 0x5A) << i;
    SimConfig erased;
    erased.mainVersion = "\xFF\xFF\xFF\xFF";
    Make(erased);
    EXPECT_EQ(device->ReadFlash(0x40000, 0x40000), Bytes(0x40000, 0xFF));
}

// An answer copied into a later request's wait: it goes out when that request
// arrives, before that request's own answer.
TEST_F(SimDeviceTest, AnAnswerCopiedIntoALaterRequestsWait) {
    FaultRule copied{FrameKind::Erase, 0x7F000, 0, 1, {sim::kNormalReply}, 0, false, 0};
    copied.copyAtRequest = 2;
    copied.copyDelayMs = 20;
    device->AddRule(copied);
    device->AddRule(FaultRule{FrameKind::Write, 0x40000, 0, 1, {1}, 0, false, 0});
    Ask(Hex("F0 52 00 00 01 F7"));
    EXPECT_EQ(Erase(0x7F000, 4096), SimDevice::StatusReply(0));
    EXPECT_EQ(Erase(0x40000, 0x40000), SimDevice::StatusReply(0));
    EXPECT_EQ(sent.size(), 1u) << "not yet";
    delays.clear();
    Write(0x40000, Bytes(256, 1));
    EXPECT_EQ(sent, (std::vector<Bytes>{SimDevice::StatusReply(0), SimDevice::StatusReply(1)}));
    EXPECT_EQ(delays, (std::vector<int64_t>{20, 0}));
}

TEST_F(SimDeviceTest, NotInUpdateModeAndWrongIdentity) {
    SimConfig config;
    config.inUpdateMode = false;
    config.familyCode = 0x72;
    config.modelCode = 8;
    Make(config);
    EXPECT_EQ(Ask(Hex("F0 52 00 00 01 F7")), Hex("F0 52 00 00 00 0B F7"));
    EXPECT_EQ(Ask(Hex("F0 7E 00 06 01 F7")), Hex("F0 7E 00 06 02 52 72 00 08 00 31 30 30 30 F7"));
}

TEST_F(SimDeviceTest, FaultRulesReplaceTheAnswer) {
    SimConfig config;
    // The values are, in order: frame kind, address (-1 for any), matching frames to let pass
    // first, frames to act on, the answers to give, their delay, and whether the device vanishes.
    // An empty answer list means silence.
    config.rules.push_back(FaultRule{FrameKind::IdentityRequest, -1, 0, 1, {}, 0, false});
    config.rules.push_back(FaultRule{FrameKind::Erase, -1, 0, 1, {5, 5, sim::kNormalReply}, 7, false});
    config.rules.push_back(FaultRule{FrameKind::Read, -1, 1, 1, {sim::kCorruptCrc}, 0, false});
    Make(config);
    EXPECT_EQ(Ask(Hex("F0 7E 00 06 01 F7")), Bytes{}) << "first identity request unanswered";
    EXPECT_FALSE(Ask(Hex("F0 7E 00 06 01 F7")).empty());
    Ask(Hex("F0 52 00 00 01 F7"));
    Erase(0x40000, 4096);
    EXPECT_EQ(sent, (std::vector<Bytes>{SimDevice::StatusReply(5), SimDevice::StatusReply(5),
                                        SimDevice::StatusReply(0)}));
    // The two zeros come from the second identity request and the begin frame; the unanswered
    // request added nothing. The three sevens are the erase's answers.
    EXPECT_EQ(delays, (std::vector<int64_t>{0, 0, 7, 7, 7}));
    const Bytes good = Read(0x3FFE0, 4);  // skipped by the rule
    const Bytes bad = Read(0x3FFE0, 4);
    ASSERT_EQ(good.size(), bad.size());
    EXPECT_NE(good, bad);
    // The header and data agree, so the difference lies in the CRC.
    EXPECT_EQ(Bytes(good.begin(), good.begin() + 16), Bytes(bad.begin(), bad.begin() + 16));
}

// A late duplicate: the block's second answer waits for the device's next
// answer and goes out just before it.
TEST_F(SimDeviceTest, RepeatsHeldUntilTheNextAnswer) {
    FaultRule twice{FrameKind::Write, 0x40000, 0, 1, {sim::kNormalReply, sim::kNormalReply}, 0, false};
    twice.holdRepeatsUntilNext = true;
    device->AddRule(twice);
    device->AddRule(FaultRule{FrameKind::Write, 0x40100, 0, 1, {1}, 0, false});
    Ask(Hex("F0 52 00 00 01 F7"));
    EXPECT_EQ(Write(0x40000, Bytes(256, 1)), SimDevice::OkReply());
    EXPECT_EQ(sent.size(), 1u) << "the second answer went out at once";
    Write(0x40100, Bytes(256, 1));
    // The held answer to 0x40000 comes first, then the status 1 that the second rule gives for
    // 0x40100.
    EXPECT_EQ(sent, (std::vector<Bytes>{SimDevice::OkReply(), SimDevice::StatusReply(1)}));
    Write(0x40200, Bytes(256, 1));
    EXPECT_EQ(sent, (std::vector<Bytes>{SimDevice::OkReply()})) << "held once only";
}

TEST_F(SimDeviceTest, DeviceRequestsAndHostAnswers) {
    device->SendDeviceCommand(0x05);
    device->SendIdentityRequest();
    // The device addresses its identity request to 7F, the MIDI broadcast ID, where the host's
    // requests use 00.
    EXPECT_EQ(sent, (std::vector<Bytes>{Hex("F0 52 00 00 05 F7"), Hex("F0 7E 7F 06 01 F7")}));
    Ask(Hex("F0 52 00 00 00 00 F7"));
    Ask(Hex("F0 7E 00 06 02 52 00 00 00 00 31 30 30 30 F7"));
    EXPECT_EQ(device->HostAnswers().size(), 2u);
}

TEST_F(SimDeviceTest, VanishesOnRequest) {
    bool unplugged = false;
    device->SetVanishHandler([&] { unplugged = true; });
    device->AddRule(FaultRule{FrameKind::Write, 0x40100, 0, 1, {}, 0, true});
    Ask(Hex("F0 52 00 00 01 F7"));
    EXPECT_FALSE(Write(0x40000, Bytes(256, 1)).empty());
    EXPECT_TRUE(Write(0x40100, Bytes(256, 1)).empty());
    // Read without waiting, so the handler has to run before OnHostMessage returns.
    EXPECT_TRUE(unplugged);
    EXPECT_TRUE(device->Vanished());
    EXPECT_TRUE(Ask(Hex("F0 7E 00 06 01 F7")).empty());
}

// Stop-and-wait as the device judges it: by when the host sent each request. A
// request sent before the previous answer could have reached the host is
// flagged; one sent after it is not, also when a loaded transport delivers both
// requests at once.
TEST_F(SimDeviceTest, ARequestSentBeforeThePreviousAnswerCouldArriveIsFlagged) {
    SimConfig config;
    config.replyDelayMs = 100;
    struct Case {
        const char* name;
        int64_t secondSentAfterMs;  // after the first request was sent
        bool flagged;
    };
    // With a reply delay of 100 ms, requests sent 0 or 60 ms after the first precede its answer,
    // and one sent at 140 ms does not.
    const Case cases[] = {{"at once", 0, true}, {"before the answer", 60, true}, {"after the answer", 140, false}};
    for (const Case& c : cases) {
        Make(config);
        const Bytes first = Hex("F0 7E 00 06 01 F7");
        Bytes second(17);
        frames::BuildReadFrame(second.data(), 0, 0x3FFE0, 4);
        // Both reach the device now, as a held-up transport hands them over together.
        const auto sentFirst = platform::Clock::Now() - platform::Clock::Real(1000);
        // The third argument is the time of sending. Starting 1000 ms back keeps even the 140 ms
        // case in the past, so only these times tell the cases apart, not the moment of arrival.
        device->OnHostMessage(first.data(), first.size(), sentFirst);
        device->OnHostMessage(second.data(), second.size(),
                              sentFirst + platform::Clock::Real(c.secondSentAfterMs));
        EXPECT_EQ(device->OverlappedRequests(), c.flagged ? 1u : 0u) << c.name;
    }
}

}  // namespace
