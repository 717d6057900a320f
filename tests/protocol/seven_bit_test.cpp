/*
 * Checks the seven-bit wire coding and the CRC against fixed byte strings and by round trips. Data
 * travels in groups of up to seven bytes behind a header that holds their top bits, while number
 * fields carry seven bits a byte, lowest first. The fixed strings are needed because a round trip
 * still passes when both directions share a wrong bit order.
 */
#include "protocol/seven_bit.h"

#include <gtest/gtest.h>

#include <random>

#include "protocol/crc32.h"
#include "tests/support/bytes.h"

using testing_support::Ascii;
using testing_support::Bytes;
using testing_support::Hex;

namespace {

// The extra byte is a guard: packed bytes stay below 0x80, so an overrun cannot leave 0xEE in
// place.
Bytes Packed(const Bytes& data) {
    Bytes out(static_cast<size_t>(PackedLength(static_cast<int>(data.size()))) + 1, 0xEE);
    const int n = Pack7(out.data(), data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(n, PackedLength(static_cast<int>(data.size())));
    EXPECT_EQ(out.back(), 0xEE) << "Pack7 wrote past PackedLength";
    out.pop_back();
    return out;
}

TEST(PackedLength, SmallValues) {
    // One header per started group of seven: 256 bytes make 37 groups, so 256 + 37 = 293.
    const std::pair<int, int> cases[] = {{0, 0}, {1, 2}, {4, 5}, {6, 7}, {7, 8}, {8, 10}, {14, 16}, {256, 293}, {-3, 0}};
    for (auto [n, expected] : cases) EXPECT_EQ(PackedLength(n), expected) << "n=" << n;
}

TEST(Pack7, WorkedExamples) {
    EXPECT_TRUE(Packed({}).empty());
    EXPECT_EQ(Packed(Ascii("abc")), Hex("00 61 62 63"));
    // The first byte of a group owns header bit 6: 80, FF and C0 at positions 0, 1 and 4 give
    // 0x64, and AA alone gives 0x40.
    EXPECT_EQ(Packed(Hex("80 FF 01 7F C0 00 55 AA")), Hex("64 00 7F 01 7F 40 00 55 40 2A"));
    EXPECT_EQ(Packed(Bytes(256, 0xFF)).size(), 293u);
}

TEST(Unpack7, ShortGroupsAndBounds) {
    // Seven wire bytes make six data bytes; the byte after them is never read.
    Bytes wire = Hex("06 01 02 03 04 05 06");
    wire.push_back(0x99);  // must be ignored
    uint8_t out[16] = {};
    // Header 06 sets bits 2 and 1, which belong to the fifth and sixth bytes, hence 85 86.
    EXPECT_EQ(Unpack7(out, wire.data(), 7), 6);
    EXPECT_EQ(Bytes(out, out + 6), Hex("01 02 03 04 85 86"));
    // A lone header yields nothing.
    EXPECT_EQ(Unpack7(out, wire.data(), 1), 0);
    EXPECT_EQ(Unpack7(out, wire.data(), 0), 0);
}

TEST(Pack7, RoundTripsEveryLengthUpTo600) {
    std::mt19937 random(12345);
    for (int n = 0; n <= 600; ++n) {
        Bytes data(static_cast<size_t>(n));
        for (auto& b : data) b = static_cast<uint8_t>(random());
        const Bytes wire = Packed(data);
        for (uint8_t b : wire) ASSERT_LT(b, 0x80) << "n=" << n;
        Bytes back(static_cast<size_t>(n) + 8, 0xEE);
        ASSERT_EQ(Unpack7(back.data(), wire.data(), static_cast<int>(wire.size())), n);
        back.resize(static_cast<size_t>(n));
        ASSERT_EQ(back, data) << "n=" << n;
    }
}

TEST(Encode35, ExamplesAndRoundTrip) {
    // Bit 18 of 0x40000 is bit 4 of the third byte, hence 10.
    const std::pair<uint32_t, const char*> cases[] = {
        {0x3FFE0, "60 7F 0F 00 00"}, {0x40000, "00 00 10 00 00"}, {0xCADBBE3D, "3D 7C 6E 56 0C"},
        {0xFFFFFFFF, "7F 7F 7F 7F 0F"}, {0, "00 00 00 00 00"}};
    for (auto [value, hex] : cases) {
        uint8_t out[5];
        Encode35(value, out);
        EXPECT_EQ(Bytes(out, out + 5), Hex(hex)) << std::hex << value;
        EXPECT_EQ(Decode35(out), value);
    }
    // High bits of every byte, and bits 4 to 6 of the fifth, are ignored.
    EXPECT_EQ(Decode35(Hex("7F 7F 7F 7F 7F").data()), 0xFFFFFFFFu);
    EXPECT_EQ(Decode35(Hex("FF 80 80 80 F0").data()), 0x7Fu);
}

TEST(Encode14, ExamplesAndRoundTrip) {
    EXPECT_EQ(Decode14(Hex("7F 7F").data()), 16383);
    for (int v : {0, 1, 127, 128, 256, 16383}) {
        uint8_t out[2];
        Encode14(v, out);
        EXPECT_LT(out[0], 0x80);
        EXPECT_LT(out[1], 0x80);
        EXPECT_EQ(Decode14(out), v);
    }
    uint8_t out[2];
    Encode14(256, out);
    EXPECT_EQ(Bytes(out, out + 2), Hex("00 02"));
}

TEST(Crc32, JamcrcCheckValues) {
    // Without a final inversion, empty input returns the starting value, and 0x340BC6D9 is the
    // complement of 0xCBF43926.
    EXPECT_EQ(Crc32(nullptr, 0), 0xFFFFFFFFu);
    const Bytes digits = Ascii("123456789");
    EXPECT_EQ(Crc32(digits.data(), 9), 0x340BC6D9u);
    EXPECT_NE(Crc32(digits.data(), 9), 0xCBF43926u) << "must not be the common CRC-32";
    const Bytes abc = Ascii("abc");
    EXPECT_EQ(Crc32(abc.data(), 3), 0xCADBBE3Du);
}

}  // namespace
