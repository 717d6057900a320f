/*
 * Checks the exact bytes each send call puts on the wire, the limits of the count field, and that
 * a closed port lets nothing out. Each test calls the sender, which writes through the output port
 * to the virtual service, and then compares the last message the capture port recorded. Numbers
 * travel as 7-bit groups, lowest first, and data is packed so that no byte between F0 and F7 has
 * its top bit set.
 */
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include "midi/midi_out_port.h"
#include "midi/virtual/virtual_midi_service.h"
#include "protocol/crc32.h"
#include "protocol/frame_sender.h"
#include "protocol/seven_bit.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_port.h"

using testing_support::Ascii;
using testing_support::Bytes;
using testing_support::CapturePort;
using testing_support::Hex;

namespace {

// Frames go through a real output port on the virtual service; the capture port
// sees exactly the bytes the device would.
class FrameSenderTest : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse, so the service outlives the ports
    // and the port outlives the sender that refers to it.
    midi::VirtualMidiService service;
    CapturePort device{service, "MERQ TRV-62"};
    midi::MidiOutPort out{service};
    FrameSender sender{out};

    // Open reports success as 1, while the send calls report it as 0 and failure as -1.
    void SetUp() override { ASSERT_EQ(out.Open(0), 1); }

    Bytes LastSent() {
        auto messages = device.Messages();
        // With nothing captured an empty frame is returned, so a comparison fails instead of
        // calling back() on an empty list.
        return messages.empty() ? Bytes{} : messages.back();
    }
    static void ExpectWireBytes(const Bytes& frame) {
        ASSERT_GE(frame.size(), 2u);
        EXPECT_EQ(frame.front(), 0xF0);
        EXPECT_EQ(frame.back(), 0xF7);
        for (size_t i = 1; i + 1 < frame.size(); ++i) EXPECT_LT(frame[i], 0x80) << "byte " << i;
    }
};

TEST_F(FrameSenderTest, WorkedFramesByteForByte) {
    const Bytes abc = Ascii("abc");
    ASSERT_EQ(sender.SendWriteBlock(0, abc.data(), 0x40000, 3), 0);
    // Address 0x40000 is bit 18, which is bit 4 of the third group: 00 00 10 00 00. The count 3 is
    // 03 00, then one byte holds the top bits of 61 62 63 (all clear), then five bytes carry the
    // CRC.
    EXPECT_EQ(LastSent(), Hex("F0 52 00 00 02 00 00 10 00 00 03 00 00 61 62 63 3D 7C 6E 56 0C F7"));

    ASSERT_EQ(sender.SendErase(0, 0x7F000, 4096), 0);
    // 0x7F000 splits into 00, 60 and 1F, since 0x7F000 >> 7 ends in 0x60 and >> 14 is 0x1F. The
    // length 4096 is 0x20 in the second group.
    EXPECT_EQ(LastSent(), Hex("F0 52 00 00 0A 00 60 1F 00 00 00 20 00 00 00 F7"));
    ASSERT_EQ(sender.SendErase(0, 0x40000, 0x40000), 0);
    EXPECT_EQ(LastSent(), Hex("F0 52 00 00 0A 00 00 10 00 00 00 00 10 00 00 F7"));

    ASSERT_EQ(sender.SendRead(0x3FFE0, 4), 0);
    EXPECT_EQ(LastSent(), Hex("F0 52 00 00 60 30 60 7F 0F 00 00 04 00 00 00 00 F7"));
    ASSERT_EQ(sender.SendRead(0xBFFE0, 4), 0);
    EXPECT_EQ(LastSent(), Hex("F0 52 00 00 60 30 60 7F 2F 00 00 04 00 00 00 00 F7"));
    ASSERT_EQ(sender.SendRead(0x7FFE0, 4), 0);
    EXPECT_EQ(LastSent(), Hex("F0 52 00 00 60 30 60 7F 1F 00 00 04 00 00 00 00 F7"));

    ASSERT_EQ(sender.SendAck(), 0);
    EXPECT_EQ(LastSent(), Hex("F0 52 00 00 00 00 F7"));
    ASSERT_EQ(sender.SendBegin(), 0);
    EXPECT_EQ(LastSent(), Hex("F0 52 00 00 01 F7"));
    ASSERT_EQ(sender.SendEnd(), 0);
    EXPECT_EQ(LastSent(), Hex("F0 52 00 00 04 F7"));
    ASSERT_EQ(sender.SendSysEx(frames::IdentityRequest, frames::kIdentityRequestSize), 0);
    EXPECT_EQ(LastSent(), Hex("F0 7E 00 06 01 F7"));
    ASSERT_EQ(sender.SendSysEx(frames::IdentityReply, frames::kIdentityReplySize), 0);
    EXPECT_EQ(LastSent(), Hex("F0 7E 00 06 02 52 00 00 00 00 31 30 30 30 F7"));
}

TEST_F(FrameSenderTest, WriteFrameSizes) {
    Bytes block(256);
    // The cast wraps at i = 128, so the block holds every byte value once.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x80 + i);
    ASSERT_EQ(sender.SendWriteBlock(0, block.data(), 0x40000, 256), 0);
    // 18 bytes of framing plus the packed data: 256 bytes and one top-bit byte for each started
    // group of seven, 37 of them, make 293.
    EXPECT_EQ(LastSent().size(), 311u);

    // A shorter last block carries its true count.
    ASSERT_EQ(sender.SendWriteBlock(0, block.data(), 0x40300, 232), 0);
    const Bytes last = LastSent();
    EXPECT_EQ(last.size(), 18u + static_cast<size_t>(PackedLength(232)));
    // The count sits at bytes 10 and 11: 232 is 68 01, that is 0x68 + 1 * 128.
    EXPECT_EQ(Decode14(&last[10]), 232);

    ASSERT_EQ(sender.SendWriteBlock(0, nullptr, 0x40000, 0), 0);
    // A null block is accepted with count 0. No packed bytes follow, and the CRC field is
    // 0xFFFFFFFF: four full groups and the remaining four bits as 0F.
    EXPECT_EQ(LastSent(), Hex("F0 52 00 00 02 00 00 10 00 00 00 00 7F 7F 7F 7F 0F F7"));

    EXPECT_EQ(sender.SendWriteBlock(0, block.data(), 0x40000, 16384), -1) << "count beyond the 14-bit field";
}

TEST_F(FrameSenderTest, EveryByteBetweenStartAndEndIsAWireByte) {
    // Data with bit 7 set, addresses and CRC values of 0x80000000 and above.
    Bytes data(256, 0xFF);
    for (size_t i = 0; i < data.size(); i += 3) data[i] = 0x80;
    // Guards the test's own premise: with bit 31 set, the fifth CRC group is at least 8, so the
    // whole 32-bit range is exercised.
    ASSERT_GE(Crc32(data.data(), 256), 0x80000000u);
    ASSERT_EQ(sender.SendWriteBlock(0, data.data(), 0xFFF00, 256), 0);
    ExpectWireBytes(LastSent());
    ASSERT_EQ(sender.SendErase(0, 0xFF000, 0xFFFFF), 0);
    ExpectWireBytes(LastSent());
    ASSERT_EQ(sender.SendRead(0xFFFFF, 16383), 0);
    ExpectWireBytes(LastSent());
    const Bytes largest(16383, 0xAA);
    ASSERT_EQ(sender.SendWriteBlock(0, largest.data(), 0, 16383), 0);
    // 16383 data bytes need 2341 top-bit bytes, and the framing adds 18.
    EXPECT_EQ(LastSent().size(), 18742u);
    ExpectWireBytes(LastSent());
}

TEST_F(FrameSenderTest, ClosedPortSendsNothing) {
    out.Close();
    const unsigned before = service.CallCount(midi::VirtualMidiService::Op::OutLongMsg);
    const Bytes abc = Ascii("abc");
    EXPECT_EQ(sender.SendWriteBlock(0, abc.data(), 0x40000, 3), -1);
    EXPECT_EQ(sender.SendErase(0, 0x40000, 4096), -1);
    EXPECT_EQ(sender.SendRead(0x3FFE0, 4), -1);
    EXPECT_EQ(sender.SendAck(), -1);
    EXPECT_EQ(sender.SendSysEx(frames::IdentityRequest, 6), -1);
    // Failing with -1 is not enough: the service must have seen no send attempt since the close,
    // and no header prepared at all.
    EXPECT_EQ(service.CallCount(midi::VirtualMidiService::Op::OutLongMsg), before);
    EXPECT_EQ(service.CallCount(midi::VirtualMidiService::Op::OutPrepareHeader), 0u);
    EXPECT_TRUE(device.Messages().empty());
}

}  // namespace
