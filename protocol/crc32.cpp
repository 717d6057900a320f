/*
 * Computes the checksum a byte at a time from a 256-entry table that is built and spot-checked at
 * compile time.
 */
#include "protocol/crc32.h"

#include <array>

namespace {
constexpr std::array<uint32_t, 256> MakeTable() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr std::array<uint32_t, 256> kTable = MakeTable();
static_assert(kTable[1] == 0x77073096u && kTable[255] == 0x2D02EF8Du);
}  // namespace

// A count of 0 reads nothing and returns the start value, 0xFFFFFFFF.
uint32_t Crc32(const uint8_t* bytes, unsigned count) {
    uint32_t state = 0xFFFFFFFFu;
    for (unsigned i = 0; i < count; ++i) state = (state >> 8) ^ kTable[(state ^ bytes[i]) & 0xFF];
    return state;
}
