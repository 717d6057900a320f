// The JACK output's ring between a sending thread and the process thread:
// messages come out whole and in order across the ring's end, with the
// generation and number they were sent with; a full ring refuses, never
// overwrites.
#include "midi/jack/output_ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using midi::OutputRing;

Bytes Message(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    return bytes;
}

bool Take(OutputRing& ring, Bytes* bytes, OutputRing::Header* header) {
    if (!ring.Peek(header)) return false;
    bytes->resize(header->size);
    ring.CopyOut(*header, bytes->data());
    ring.Pop(*header);
    return true;
}

TEST(OutputRing, MessagesComeOutWholeInOrderAcrossTheEnd) {
    OutputRing ring(100);  // 16 bytes of header each: a 40-byte message wraps every other turn
    EXPECT_TRUE(ring.Fits(84));
    EXPECT_FALSE(ring.Fits(85));
    for (uint64_t round = 1; round <= 50; ++round) {
        const Bytes sent = Message(10 + round % 31, static_cast<uint8_t>(round));
        ASSERT_TRUE(ring.Push(sent.data(), sent.size(), static_cast<uint32_t>(round % 3), round));
        Bytes got;
        OutputRing::Header header;
        ASSERT_TRUE(Take(ring, &got, &header));
        EXPECT_EQ(got, sent) << "round " << round;
        EXPECT_EQ(header.generation, round % 3);
        EXPECT_EQ(header.sequence, round);
        EXPECT_TRUE(ring.Empty());
    }
}

TEST(OutputRing, AFullRingRefusesAndKeepsWhatItHolds) {
    OutputRing ring(64);
    const Bytes a = Message(20, 1);
    const Bytes b = Message(20, 2);
    ASSERT_TRUE(ring.Push(a.data(), a.size(), 1, 1));
    EXPECT_FALSE(ring.Push(b.data(), b.size(), 1, 2)) << "36 + 36 bytes in a ring of 64";
    Bytes got;
    OutputRing::Header header;
    ASSERT_TRUE(Take(ring, &got, &header));
    EXPECT_EQ(got, a);
    EXPECT_TRUE(ring.Push(b.data(), b.size(), 1, 2));
    ASSERT_TRUE(Take(ring, &got, &header));
    EXPECT_EQ(got, b);
    EXPECT_FALSE(ring.Peek(&header));
}

// One writer and one reader on threads of their own, as the sender and JACK's
// process thread: every message arrives whole, none twice (ThreadSanitizer
// checks the hand-over).
TEST(OutputRing, AWriterAndAReaderOnTwoThreads) {
    OutputRing ring(1000);
    constexpr uint64_t kMessages = 20000;
    std::thread writer([&] {
        for (uint64_t n = 1; n <= kMessages; ++n) {
            const Bytes bytes = Message(1 + n % 200, static_cast<uint8_t>(n));
            while (!ring.Push(bytes.data(), bytes.size(), 7, n)) std::this_thread::yield();
        }
    });
    uint64_t expected = 1;
    while (expected <= kMessages) {
        Bytes got;
        OutputRing::Header header;
        if (!Take(ring, &got, &header)) {
            std::this_thread::yield();
            continue;
        }
        ASSERT_EQ(header.sequence, expected);
        ASSERT_EQ(got, Message(1 + expected % 200, static_cast<uint8_t>(expected)));
        ++expected;
    }
    writer.join();
}

}  // namespace
