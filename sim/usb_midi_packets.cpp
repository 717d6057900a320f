#include "sim/usb_midi_packets.h"

#include <algorithm>

namespace sim {

namespace {

// MIDI bytes per packet, by code index (the low nibble of its first byte).
constexpr int kBytesForCodeIndex[16] = {0, 0, 2, 3, 3, 1, 2, 3, 3, 3, 3, 3, 2, 2, 3, 1};

void Put(std::vector<uint8_t>& out, uint8_t codeIndex, const uint8_t* bytes, size_t count) {
    out.push_back(codeIndex);  // cable 0
    for (size_t i = 0; i < 3; ++i) out.push_back(i < count ? bytes[i] : 0);
}

uint8_t CodeIndexOf(uint8_t status) {
    if (status < 0xF0) return status >> 4;  // channel messages: their own kind
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 0x2;  // two-byte system common
        case 0xF2:
            return 0x3;  // three-byte system common
        case 0xF6:
            return 0x5;  // single-byte system common
        default:
            return 0xF;  // a single byte (real-time, or one the stream does not define)
    }
}

}  // namespace

std::vector<uint8_t> MessageToPackets(const std::vector<uint8_t>& message) {
    std::vector<uint8_t> out;
    if (message.empty()) return out;
    if (message[0] != 0xF0) {
        const uint8_t codeIndex = CodeIndexOf(message[0]);
        Put(out, codeIndex, message.data(), static_cast<size_t>(kBytesForCodeIndex[codeIndex]));
        return out;
    }
    for (size_t at = 0; at < message.size(); at += 3) {
        const size_t count = std::min<size_t>(3, message.size() - at);
        const bool ends = message[at + count - 1] == 0xF7;
        // 0x4: starts or goes on; 0x5, 0x6, 0x7: ends with one, two or three bytes.
        Put(out, ends ? static_cast<uint8_t>(0x4 + count) : 0x4, message.data() + at, count);
    }
    return out;
}

std::vector<uint8_t> PacketsToBytes(const uint8_t* packets, size_t length) {
    std::vector<uint8_t> bytes;
    for (size_t at = 0; at + 4 <= length; at += 4) {
        if ((packets[at] >> 4) != 0) continue;  // not our cable
        const int count = kBytesForCodeIndex[packets[at] & 0x0F];
        bytes.insert(bytes.end(), packets + at + 1, packets + at + 1 + count);
    }
    return bytes;
}

}  // namespace sim
