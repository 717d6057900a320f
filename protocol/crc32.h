#pragma once
#include <cstdint>

// CRC-32/JAMCRC: the reflected polynomial 0xEDB88320, start 0xFFFFFFFF and no final
// inversion, i.e. the complement of zlib's crc32(). The device checks this value.
uint32_t Crc32(const uint8_t* bytes, unsigned count);
