// Writes a stand-in firmware image: `size` pseudo-random bytes from `seed` (so that
// data with bit 7 set and every CRC path are exercised) with the four-character
// version at size - 32. The same arguments always give the same file.
//   image_generator OUTPUT SEED SIZE VERSION
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 5 || std::strlen(argv[4]) != 4) {
        std::fprintf(stderr, "usage: %s OUTPUT SEED SIZE VERSION(4 chars)\n", argv[0]);
        return 2;
    }
    const uint64_t seed = std::strtoull(argv[2], nullptr, 0);
    const long size = std::strtol(argv[3], nullptr, 0);
    if (size < 32) {
        std::fprintf(stderr, "size must be at least 32\n");
        return 2;
    }
    std::vector<uint8_t> image(static_cast<size_t>(size));
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& byte : image) {  // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        byte = static_cast<uint8_t>((state * 0x2545F4914F6CDD1Dull) >> 56);
    }
    std::memcpy(&image[static_cast<size_t>(size) - 32], argv[4], 4);
    FILE* out = std::fopen(argv[1], "wb");
    if (out == nullptr || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
