#pragma once
#include <cstdint>

// SysEx carries only bytes below 0x80. These encodings carry 8-bit data, 32-bit
// values and 14-bit counts through it. Pure functions: no state, no allocation.

// Packs n data bytes into groups of seven behind a header byte holding their top
// bits (0x40 for the first byte of a group down to 0x01 for the seventh). Writes
// PackedLength(n) bytes and returns that count.
int Pack7(uint8_t* destination, const uint8_t* source, int n);
// Unpacks m wire bytes; returns the number of data bytes written. Reads nothing
// at or beyond wire[m].
int Unpack7(uint8_t* destination, const uint8_t* wire, int m);
int PackedLength(int n);

// A 32-bit value as five wire bytes, least significant seven bits first.
void Encode35(uint32_t value, uint8_t* out);
uint32_t Decode35(const uint8_t* in);
// A value below 16384 as two wire bytes, low seven bits first.
void Encode14(int value, uint8_t* out);
int Decode14(const uint8_t* in);
