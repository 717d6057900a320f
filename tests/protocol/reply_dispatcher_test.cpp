/*
 * Feeds MIDI messages to a ReplyDispatcher and checks what each one changes: the reply status and
 * identity codes, the global read buffer and its count, the reply event, and the frames sent back
 * to the captured device port. Most tests call the dispatcher directly with rising arrival
 * numbers, so nothing depends on threads or timing. One test sends its messages through the
 * virtual service and the input port queue instead, and the last one starts and stops the receiver
 * thread of an UpdaterCore. An answer counts only while a request that takes its kind is open and
 * sent, so the request has to be set up before any message is handled.
 */
#include "protocol/reply_dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "engine/updater_core.h"
#include "protocol/crc32.h"
#include "protocol/seven_bit.h"
#include "midi/virtual/virtual_midi_service.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_port.h"
#include "tests/support/recording_feedback.h"

using testing_support::Bytes;
using testing_support::CapturePort;
using testing_support::Hex;

namespace {

// Offsets matter to the tests below: byte 6 is the sub-command, 9 and 10 hold the data count (4),
// 11 holds the packed high bits, 12 to 15 the data ("1.10" in ASCII), 16 to 20 the CRC, and 21 the
// closing F7.
const char* kReadReply110 = "F0 52 00 00 60 04 30 00 00 04 00 00 31 2E 31 30 53 47 6F 23 04 F7";

// Members are built in the order they are declared, and the later ones take references to the
// earlier ones, so the service must stay first and the dispatcher after all it uses.
class DispatcherTest : public ::testing::Test {
protected:
    midi::VirtualMidiService service;
    CapturePort device{service, "MERQ TRV-62"};
    int deviceIn = service.AddInputPort("MERQ TRV-62");
    midi::MidiOutPort out{service};
    midi::MidiInPort in{service};
    FrameSender sender{out};
    ReplyState state;
    RequestExchange exchange{state};
    ReplyDispatcher dispatcher{state, exchange, in, sender};

    void SetUp() override {
        ASSERT_EQ(out.Open(0), 1);
        ASSERT_EQ(in.Start(0), 1);
        exchange.Open(kAnswerAny, 0);  // a request that takes every kind of answer
        exchange.NoteSent();           // and has gone out
        // 77 is a marker that no message in these tests produces, so finding it afterwards proves
        // that the status was not written.
        state.m_replyStatus = 77;
        // The fill pattern makes a write past the expected data visible.
        std::memset(g_readBuffer, 0xAB, sizeof g_readBuffer);
    }
    // Handles one message as the next to arrive; true when the reply event was set.
    bool Handle(const Bytes& message) {
        // Without the reset, the event of an earlier message could pass for this one's.
        state.m_pReplyEvent.Reset();
        dispatcher.HandleMessage(message.data(), static_cast<uint32_t>(message.size()), ++arrivals);
        // A wait of 0 is enough, because HandleMessage has already finished on this same thread.
        return state.m_pReplyEvent.Wait(0);
    }
    uint64_t arrivals = 0;
};

// One row: a message in hex and everything it may cause.
struct StatusCase {
    const char* message;
    int status;  // -1: unchanged
    bool event;
    const char* answer;  // what the host sends back, or nullptr
};

TEST_F(DispatcherTest, EveryFrameKind) {
    const StatusCase cases[] = {
        {"F0 52 00 00 00 0B F7", 11, true, nullptr},
        {"F0 52 00 00 00 00 F7", 0, true, nullptr},
        {"F0 52 00 00 00 FF F7", 255, true, nullptr},  // stored as it comes
        {"F0 52 7F 05 00 03 F7", 3, true, nullptr},     // device and unit bytes are not read
        {"F0 52 00 00 02 F7", 0, true, nullptr},
        {"F0 52 00 00 01 F7", -1, false, "F0 52 00 00 00 00 F7"},
        {"F0 52 00 00 04 F7", -1, false, "F0 52 00 00 00 00 F7"},
        {"F0 52 00 00 05 F7", -1, false, "F0 52 00 00 00 00 F7"},
        {"F0 52 00 00 03 F7", -1, false, nullptr},
        {"F0 52 00 00 7F F7", -1, false, nullptr},
        {"F0 7E 7F 06 01 F7", -1, false, "F0 7E 00 06 02 52 00 00 00 00 31 30 30 30 F7"},
        {"F0 7E 00 06 03 F7", -1, false, nullptr},
        {"F0 7F 00 06 02 52 72 00 07 00 F7", -1, false, nullptr},
        {"F0 41 00 00 00 00 F7", -1, false, nullptr},
        {"90 40 7F", -1, false, nullptr},
        {"F7", -1, false, nullptr},  // the tail piece of a long message
        {"F0 52 00 00 60 05 30 F7", 1, true, nullptr},  // command 0x60 that is no read reply
        // Too short for the bytes their kind reads: no handled kind.
        {"F0 52 00 00", -1, false, nullptr},
        {"F0 52 00 00 00", -1, false, nullptr},
        {"F0 52 00 00 60", -1, false, nullptr},
        {"F0 52 00 00 60 04 30 00 00 04", -1, false, nullptr},
        {"F0 7E 00 06 02 52 72 00 07", -1, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        state.m_replyStatus = 77;
        // The port keeps all it has captured, so an answer shows only as growth since this point.
        const size_t sentBefore = device.Messages().size();
        EXPECT_EQ(Handle(Hex(c.message)), c.event);
        EXPECT_EQ(state.m_replyStatus, c.status < 0 ? 77 : c.status);
        const auto sent = device.Messages();
        if (c.answer != nullptr) {
            // An assertion rather than an expectation, since back() on an empty list would be
            // undefined.
            ASSERT_EQ(sent.size(), sentBefore + 1);
            EXPECT_EQ(sent.back(), Hex(c.answer));
        } else {
            EXPECT_EQ(sent.size(), sentBefore);
        }
        // No row holds a complete read reply, so the count has to stay at 0 throughout.
        EXPECT_EQ(g_readCount, 0);
    }
}

TEST_F(DispatcherTest, IdentityReplyWhateverItsManufacturer) {
    for (const char* m : {"F0 7E 00 06 02 52 72 00 07 00 31 30 30 30 F7", "F0 7E 10 06 02 41 72 00 07 00 F7"}) {
        state.m_replyStatus = 77;
        EXPECT_TRUE(Handle(Hex(m)));
        EXPECT_EQ(state.m_replyStatus, 0);
        EXPECT_EQ(state.m_familyCode, 0x72);
        EXPECT_EQ(state.m_modelCode, 7);
    }
    // Both codes come as two 7-bit bytes, low one first: 7F 7F is 127 + 127 * 128 = 16383, and 01
    // 01 is 1 + 128 = 129.
    EXPECT_TRUE(Handle(Hex("F0 7E 00 06 02 52 7F 7F 01 01 F7")));
    EXPECT_EQ(state.m_familyCode, 16383);
    EXPECT_EQ(state.m_modelCode, 129);
}

TEST_F(DispatcherTest, ReadReplyVerifiedAndAppended) {
    EXPECT_TRUE(Handle(Hex(kReadReply110)));
    EXPECT_EQ(state.m_replyStatus, 0);
    EXPECT_EQ(g_readCount, 4);
    EXPECT_EQ(Bytes(g_readBuffer, g_readBuffer + 4), Hex("31 2E 31 30"));
    // Bytes 2, 3, 7 and 8 are not read.
    EXPECT_TRUE(Handle(Hex("F0 52 11 22 60 04 30 33 44 04 00 00 31 2E 31 30 53 47 6F 23 04 F7")));
    // The second reply goes in behind the first, so the count runs on from 4 to 8.
    EXPECT_EQ(g_readCount, 8);
    EXPECT_EQ(Bytes(g_readBuffer, g_readBuffer + 8), Hex("31 2E 31 30 31 2E 31 30"));
}

TEST_F(DispatcherTest, ReadReplyThatDoesNotVerify) {
    for (size_t k = 16; k <= 20; ++k) {  // each of the five CRC bytes
        Bytes reply = Hex(kReadReply110);
        // Flipping the lowest bit keeps the byte below 0x80, so the message stays well-formed
        // SysEx and only the check can fail.
        reply[k] ^= 0x01;
        state.m_replyStatus = 77;
        EXPECT_TRUE(Handle(reply));
        EXPECT_EQ(state.m_replyStatus, 1);
        EXPECT_EQ(g_readCount, 0);
    }
    Bytes wrongSub = Hex(kReadReply110);
    wrongSub[6] = 0x31;
    EXPECT_TRUE(Handle(wrongSub));
    EXPECT_EQ(state.m_replyStatus, 1);
}

TEST_F(DispatcherTest, ReadReplyStoresExactlyItsCount) {
    // Six data bytes (w = 7), followed by a stray byte that must not be taken as data.
    const Bytes data = Hex("81 02 83 04 85 06");
    Bytes reply = Hex("F0 52 00 00 60 04 30 00 00 06 00");
    // SysEx data bytes carry 7 bits, so the six data bytes need one more byte for their high bits.
    Bytes packed(7);
    Pack7(packed.data(), data.data(), 6);
    reply.insert(reply.end(), packed.begin(), packed.end());
    uint8_t crc[5];
    // The CRC is taken over the unpacked data; its 32 bits need five bytes of 7 bits each.
    Encode35(Crc32(data.data(), 6), crc);
    reply.insert(reply.end(), crc, crc + 5);
    reply.push_back(0xF7);
    EXPECT_TRUE(Handle(reply));
    EXPECT_EQ(state.m_replyStatus, 0);
    EXPECT_EQ(g_readCount, 6);
    // The seventh byte still holds the fill pattern, so nothing was stored beyond the count.
    EXPECT_EQ(Bytes(g_readBuffer, g_readBuffer + 7), Hex("81 02 83 04 85 06 AB"));
}

TEST_F(DispatcherTest, ReadReplyTruncatedOrTooLargeIsRefused) {
    // Announces 4 bytes but stops before the CRC: no handled kind, no event.
    Bytes truncated = Hex(kReadReply110);
    // Keeps bytes 0 to 16, so four of the five CRC bytes and the closing F7 are gone.
    truncated.resize(17);
    EXPECT_FALSE(Handle(truncated));
    EXPECT_EQ(state.m_replyStatus, 77);
    // Data that would not fit behind g_readCount: refused, nothing written.
    g_readCount = kReadBufferSize - 2;
    EXPECT_TRUE(Handle(Hex(kReadReply110)));
    EXPECT_EQ(state.m_replyStatus, 1);
    EXPECT_EQ(g_readCount, kReadBufferSize - 2);
    // A partial copy would have overwritten this last byte.
    EXPECT_EQ(g_readBuffer[kReadBufferSize - 1], 0xAB);
}

TEST_F(DispatcherTest, QueuedRepliesAreHandledInOrderWithoutPause) {
    service.SendToHost(deviceIn, Hex("F0 52 00 00 00 0B F7"));
    service.SendToHost(deviceIn, Hex("F0 52 00 00 01 F7"));
    service.SendToHost(deviceIn, Hex("F0 52 00 00 00 05 F7"));
    // All three messages must be queued before the clock starts, or delivery time would be
    // measured too.
    ASSERT_TRUE(service.WaitIdle(2000));
    const auto start = std::chrono::steady_clock::now();
    dispatcher.DrainReplies();  // three messages, then one empty wait of 100 ms
    const auto took = std::chrono::steady_clock::now() - start;
    // One empty wait takes 100 ms, which leaves 90 ms for the handling; a second such wait would
    // break the limit.
    EXPECT_LT(took, std::chrono::milliseconds(190));
    // The status was 11 first and 5 last, so ending at 5 shows that the order was kept.
    EXPECT_EQ(state.m_replyStatus, 5);
    EXPECT_EQ(device.Messages().size(), 1u) << "the device command was acknowledged";
    EXPECT_TRUE(in.QueueEmpty());
}

// An answer counts only for a request that takes its kind and was sent before it
// arrived; any other leaves the reply state alone (the event still wakes the worker).
TEST_F(DispatcherTest, AnswersBelongOnlyToTheRequestThatAwaitsThem) {
    struct Case {
        const char* message;
        uint32_t expected;
        bool arrivedBefore;
        bool counts;
    };
    const Case cases[] = {
        {"F0 52 00 00 00 00 F7", kAnswerStatus, false, true},
        {"F0 52 00 00 02 F7", kAnswerStatus, false, true},
        {"F0 52 00 00 00 00 F7", kAnswerStatus, true, false},  // arrived before the request went out
        {"F0 52 00 00 00 00 F7", kAnswerIdentity, false, false},
        {"F0 52 00 00 00 00 F7", 0, false, false},              // no request waits
        {"F0 7E 00 06 02 52 72 00 07 00 F7", kAnswerStatus, false, false},
        {"F0 7E 00 06 02 52 72 00 07 00 F7", kAnswerIdentity | kAnswerStatus, false, true},
        {kReadReply110, kAnswerStatus, false, false},
        {kReadReply110, kAnswerRead | kAnswerStatus, true, false},
        {kReadReply110, kAnswerRead | kAnswerStatus, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Handle numbers the next message arrivals + 1. With arrivals at 4 the message is number
        // 5: a request opened at 5 treats it as already there, one opened at 4 accepts it.
        exchange.Open(c.expected, c.arrivedBefore ? arrivals + 1 : arrivals);
        exchange.NoteSent();
        state.m_replyStatus = 77;
        state.m_familyCode = -1;
        g_readCount = 0;
        // The counter runs on across rows, so only its growth by one is checked.
        const uint64_t absorbed = exchange.Absorbed();
        EXPECT_TRUE(Handle(Hex(c.message)));
        EXPECT_EQ(exchange.WaitAnswer(0), c.counts ? RequestExchange::Wait::Answered : RequestExchange::Wait::TimedOut);
        EXPECT_EQ(exchange.Absorbed(), absorbed + (c.counts ? 0 : 1));
        if (!c.counts) {
            EXPECT_EQ(state.m_replyStatus, 77);
            EXPECT_EQ(state.m_familyCode, -1);
            EXPECT_EQ(g_readCount, 0);
            // This holds only because the one read reply that counts is the last row; a row placed
            // after it that absorbs its answer would find the buffer already written.
            EXPECT_EQ(g_readBuffer[0], 0xAB) << "an absorbed read reply leaves the read buffer alone";
        }
    }
}

// No port is added to the service, so no message can wake the receiver; it has to notice the
// cleared flag by itself.
TEST(ReceiverThread, EndsWithinAboutOneWaitOfTheFlag) {
    midi::VirtualMidiService service;
    testing_support::RecordingFeedback feedback;
    UpdaterCore core(service, feedback);
    ASSERT_TRUE(core.StartReceiver());
    // Gives the thread time to start, so that the flag is cleared while it is running.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto start = std::chrono::steady_clock::now();
    // The flag must be cleared before the join, since it is what tells the thread to end.
    core.m_receiverRunning = 0;
    core.JoinReceiver();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
}

}  // namespace
