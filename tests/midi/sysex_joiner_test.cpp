// Events as the MIDI systems deliver them become the messages the port layer
// hands on: a SysEx in parts is joined, real-time messages between the parts
// are left out, a message longer than any device sends is dropped without
// taking the next one with it.
#include "midi/sysex_joiner.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One joiner sees all the events, so a part left open by one event is carried into the next.
// Messages are copied as they are emitted, and one still unfinished at the end does not show up in
// the result.
std::vector<Bytes> Join(const std::vector<Bytes>& events, size_t maxBytes = midi::SysExJoiner::kMaxSysExBytes) {
    midi::SysExJoiner joiner(maxBytes);
    std::vector<Bytes> messages;
    for (const Bytes& event : events) {
        joiner.Event(event.data(), event.size(),
                     [&](const uint8_t* data, size_t size) { messages.emplace_back(data, data + size); });
    }
    return messages;
}

// Needs a length of at least 2, for the start and end bytes. The data bytes are masked to 7 bits
// so that none looks like a status byte, and they count upwards so that lost or swapped parts
// show.
Bytes SysEx(size_t length) {
    Bytes bytes(length);
    bytes.front() = 0xF0;
    for (size_t i = 1; i + 1 < length; ++i) bytes[i] = static_cast<uint8_t>(i & 0x7F);
    bytes.back() = 0xF7;
    return bytes;
}

// The ALSA sequencer passes a USB device's SysEx on in events of 256 bytes.
std::vector<Bytes> InChunks(const Bytes& message, size_t chunk) {
    std::vector<Bytes> parts;
    // The last part may be shorter: 3000 bytes in chunks of 256 give 11 full parts and one of 184.
    for (size_t at = 0; at < message.size(); at += chunk) {
        parts.emplace_back(message.begin() + static_cast<long>(at),
                           message.begin() + static_cast<long>(std::min(message.size(), at + chunk)));
    }
    return parts;
}

struct Case {
    const char* name;
    std::vector<Bytes> events;
    std::vector<Bytes> expected;
};

TEST(SysExJoiner, JoinsPartsAndLeavesOutWhatTheUpdaterNeverReads) {
    const Bytes long3000 = SysEx(3000);
    // Adds up to 10000 + 7 * 10000 + 2 = 80002 bytes. The F7 in the last part ends the dropped
    // message, so the short SysEx after it must arrive.
    Bytes tooLongStart = {0xF0};
    tooLongStart.insert(tooLongStart.end(), 9999, 0x11);
    std::vector<Bytes> tooLong = {tooLongStart};
    for (int i = 0; i < 7; ++i) tooLong.push_back(Bytes(10000, 0x22));
    tooLong.push_back({0x33, 0xF7});
    tooLong.push_back({0xF0, 0x7E, 0x06, 0xF7});
    // Clock and sensing bytes leave an open SysEx open, but another status such as 0x90 ends it.
    // The 02 F7 that follows then has no start and is dropped as well.
    const std::vector<Case> cases = {
        {"whole", {{0xF0, 0x01, 0x02, 0xF7}}, {{0xF0, 0x01, 0x02, 0xF7}}},
        {"in parts, F7 alone", {{0xF0, 0x01, 0x02}, {0x03, 0x04}, {0xF7}}, {{0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}}},
        {"in 256-byte events, as the sequencer passes a USB device's on", InChunks(long3000, 256), {long3000}},
        {"in parts, clock and sensing between", {{0xF0, 0x01}, {0xF8}, {0xFE}, {0x02, 0xF7}}, {{0xF0, 0x01, 0x02, 0xF7}}},
        {"short messages; clock, time code and sensing left out",
         {{0x90, 0x40, 0x7F}, {0xF8}, {0xF1, 0x10}, {0xFE}, {0xC0, 0x05}},
         {{0x90, 0x40, 0x7F}, {0xC0, 0x05}}},
        {"a message cut off by another status", {{0xF0, 0x01}, {0x90, 0x40, 0x7F}, {0x02, 0xF7}}, {{0x90, 0x40, 0x7F}}},
        {"a new start drops the message under way", {{0xF0, 0x01}, {0xF0, 0x02, 0xF7}}, {{0xF0, 0x02, 0xF7}}},
        {"data bytes with no start", {{0x01, 0x02, 0xF7}, {0xF7}}, {}},
        {"longer than any device sends, then a short one", tooLong, {{0xF0, 0x7E, 0x06, 0xF7}}},
        {"two back to back", {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}}, {{0xF0, 0x01, 0xF7}, {0xF0, 0x02, 0xF7}}},
    };
    for (const Case& c : cases) EXPECT_EQ(Join(c.events), c.expected) << c.name;
}

TEST(SysExJoiner, TheLimitIsInclusiveAndResetForgetsAPart) {
    // With a limit of 100, the parts of 30, 30, 30 and 10 bytes just fit; one byte more and
    // nothing is emitted, in parts or in a single event.
    EXPECT_EQ(Join(InChunks(SysEx(100), 30), 100), std::vector<Bytes>{SysEx(100)});
    EXPECT_TRUE(Join(InChunks(SysEx(101), 30), 100).empty());
    EXPECT_TRUE(Join({SysEx(101)}, 100).empty()) << "one event longer than the limit";

    midi::SysExJoiner joiner;
    std::vector<Bytes> messages;
    const auto emit = [&](const uint8_t* data, size_t size) { messages.emplace_back(data, data + size); };
    const Bytes start = {0xF0, 0x01};
    const Bytes end = {0x02, 0xF7};
    joiner.Event(start.data(), start.size(), emit);
    // Without the reset the two parts would join into F0 01 02 F7.
    joiner.Reset();  // a new connection: the old part goes
    joiner.Event(end.data(), end.size(), emit);
    EXPECT_TRUE(messages.empty());
}

}  // namespace
