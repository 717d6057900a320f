/*
 * Turns data, values and counts into bytes below 0x80 and back, each encoder paired with a decoder
 * that reverses it. No packed block carries its own length, so Unpack7 has to be told it.
 */
#include "protocol/seven_bit.h"

int PackedLength(int n) {
    if (n <= 0) return 0;
    const int rest = n % 7;
    // A part-filled last group still needs its own header byte: n = 10 gives 8 + 3 + 1 = 12.
    return 8 * (n / 7) + (rest != 0 ? rest + 1 : 0);
}

int Pack7(uint8_t* destination, const uint8_t* source, int n) {
    int written = 0;
    for (int g = 0; 7 * g < n; ++g) {
        const int k = (7 * g + 7 <= n) ? 7 : n - 7 * g;
        uint8_t* group = destination + 8 * g;
        const uint8_t* data = source + 7 * g;
        uint8_t header = 0;
        uint8_t mask = 0x40;
        for (int i = 0; i < k; ++i) {
            // A byte 0x81 in first place sets 0x40 in the header and travels as 0x01.
            if ((data[i] & 0x80) != 0) header |= mask;
            group[1 + i] = data[i] & 0x7F;
            mask >>= 1;
        }
        group[0] = header;
        written += k + 1;
    }
    return written;
}

int Unpack7(uint8_t* destination, const uint8_t* wire, int m) {
    int written = 0;
    for (int g = 0; 8 * g < m; ++g) {
        // Here k counts the header too: with m = 12 the second group has k = 4, thus three data
        // bytes; a lone header yields none.
        const int k = (m - 8 * g < 8) ? m - 8 * g : 8;
        const uint8_t header = wire[8 * g];
        uint8_t mask = 0x40;
        for (int i = 0; i < k - 1; ++i) {
            const uint8_t b = wire[8 * g + 1 + i];
            destination[7 * g + i] = static_cast<uint8_t>((header & mask) != 0 ? (b | 0x80) : b);
            mask >>= 1;
        }
        written += k - 1;
    }
    return written;
}

void Encode35(uint32_t value, uint8_t* out) {
    out[0] = value & 0x7F;
    out[1] = (value >> 7) & 0x7F;
    out[2] = (value >> 14) & 0x7F;
    out[3] = (value >> 21) & 0x7F;
    out[4] = (value >> 28) & 0x0F;
}

uint32_t Decode35(const uint8_t* in) {
    // The casts come before the shifts because 0x0F << 28 would overflow a signed int.
    return (static_cast<uint32_t>(in[0]) & 0x7F) | ((static_cast<uint32_t>(in[1]) & 0x7F) << 7) |
           ((static_cast<uint32_t>(in[2]) & 0x7F) << 14) | ((static_cast<uint32_t>(in[3]) & 0x7F) << 21) |
           ((static_cast<uint32_t>(in[4]) & 0x0F) << 28);
}

void Encode14(int value, uint8_t* out) {
    out[0] = static_cast<uint8_t>(value & 0x7F);
    out[1] = static_cast<uint8_t>((value >> 7) & 0x7F);
}

// Received data bytes are already below 0x80, so they are taken as they come.
int Decode14(const uint8_t* in) { return in[0] | (in[1] << 7); }
