/*
 * Byte-vector helpers that let tests write frames as hex text or plain characters.
 */
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// "F0 52 00" -> {0xF0, 0x52, 0x00}
inline Bytes Hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        // Takes two digits at a time; std::stoi throws if the text does not start with a hex
        // number.
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

inline Bytes Ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace testing_support
