/*
 * Checks the conversion between MIDI messages and four-byte USB MIDI packets, first with a table
 * run in both directions, then by decoding a stream in which one packet counts.
 */
#include "sim/usb_midi_packets.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

// Each message as the packets a USB MIDI device sends on cable 0, and back.
TEST(UsbMidiPackets, CarryEachKindOfMessage) {
    // A packet's first byte holds the cable in its high four bits and the code index in its low
    // four; unused bytes at the end are zero.
    struct Case {
        const char* what;
        Bytes message;
        Bytes packets;
    } const cases[] = {
        {"an empty SysEx: ends with two bytes", {0xF0, 0xF7}, {0x06, 0xF0, 0xF7, 0}},
        {"a SysEx in one packet", {0xF0, 0x01, 0xF7}, {0x07, 0xF0, 0x01, 0xF7}},
        {"ends with one byte", {0xF0, 0x01, 0x02, 0xF7}, {0x04, 0xF0, 0x01, 0x02, 0x05, 0xF7, 0, 0}},
        {"ends with two bytes",
         {0xF0, 0x7E, 0x7F, 0x06, 0xF7},
         {0x04, 0xF0, 0x7E, 0x7F, 0x06, 0x06, 0xF7, 0}},
        {"ends with three bytes",
         {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7},
         {0x04, 0xF0, 0x7E, 0x7F, 0x07, 0x06, 0x01, 0xF7}},
        {"note on", {0x91, 0x40, 0x7F}, {0x09, 0x91, 0x40, 0x7F}},
        {"program change: two bytes", {0xC0, 0x05}, {0x0C, 0xC0, 0x05, 0}},
        {"song position", {0xF2, 0x01, 0x02}, {0x03, 0xF2, 0x01, 0x02}},
        {"tune request", {0xF6}, {0x05, 0xF6, 0, 0}},
        {"clock: a single byte", {0xF8}, {0x0F, 0xF8, 0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sim::MessageToPackets(c.message), c.packets) << c.what;
        // The padding must not come back as data: 0x0C stands for two bytes, so C0 05 00 gives C0
        // 05.
        EXPECT_EQ(sim::PacketsToBytes(c.packets.data(), c.packets.size()), c.message) << c.what;
    }
}

TEST(UsbMidiPackets, OnlyCableZerosWholePacketsCount) {
    // The packet that counts follows two that don't, so the decoder has to step over those, not
    // stop at them.
    const Bytes packets = {0x19, 0x90, 0x40, 0x7F,  // cable 1: not the device's
                           0x00, 0x01, 0x02, 0x03,  // reserved code index
                           0x09, 0x90, 0x40, 0x7F,
                           0x0F, 0xF8};              // a part of a packet
    // Of the 14 bytes the last two are dropped, though 0x0F needs only the one byte present.
    EXPECT_EQ(sim::PacketsToBytes(packets.data(), packets.size()), (Bytes{0x90, 0x40, 0x7F}));
}

}  // namespace
