// Unpack7 over any wire bytes: it writes exactly the data count the wire bytes
// carry, nothing beyond, and reads nothing at or beyond wire[m]; packing the
// result again round-trips the data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "protocol/seven_bit.h"

// The data count that m wire bytes carry: seven per full group of eight, and one
// fewer than its wire bytes for a last, shorter group.
static size_t UnpackedCount(size_t m) { return m / 8 * 7 + (m % 8 > 0 ? m % 8 - 1 : 0); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int m = static_cast<int>(size);
    auto* wire = new uint8_t[size];  // exact size: a read past wire[m] is caught
    std::memcpy(wire, data, size);
    const size_t room = UnpackedCount(size);
    auto* out = new uint8_t[room];  // exact size too: a write one byte past the data is caught
    const int n = Unpack7(out, wire, m);
    if (n < 0 || static_cast<size_t>(n) != room) std::abort();
    std::vector<uint8_t> repacked(static_cast<size_t>(PackedLength(n)));
    if (Pack7(repacked.data(), out, n) != PackedLength(n)) std::abort();
    std::vector<uint8_t> again(static_cast<size_t>(n));
    if (Unpack7(again.data(), repacked.data(), static_cast<int>(repacked.size())) != n) std::abort();
    if (n > 0 && std::memcmp(again.data(), out, static_cast<size_t>(n)) != 0) std::abort();
    delete[] out;
    delete[] wire;
    return 0;
}
