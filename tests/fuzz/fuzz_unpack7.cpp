// Unpack7 over any wire bytes: it writes at most seven bytes per eight and reads
// nothing at or beyond wire[m]; packing the result again round-trips the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/seven_bit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int m = static_cast<int>(size);
    auto* wire = new uint8_t[size];  // exact size: a read past wire[m] is caught
    std::memcpy(wire, data, size);
    const size_t room = size - size / 8;  // one byte fewer than each group's wire bytes
    auto* out = new uint8_t[room];
    const int n = Unpack7(out, wire, m);
    if (n < 0 || static_cast<size_t>(n) > room) std::abort();
    std::vector<uint8_t> repacked(static_cast<size_t>(PackedLength(n)));
    if (Pack7(repacked.data(), out, n) != PackedLength(n)) std::abort();
    std::vector<uint8_t> again(static_cast<size_t>(n) + 1);
    if (Unpack7(again.data(), repacked.data(), static_cast<int>(repacked.size())) != n) std::abort();
    if (n > 0 && std::memcmp(again.data(), out, static_cast<size_t>(n)) != 0) std::abort();
    delete[] out;
    delete[] wire;
    return 0;
}
