#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// JSON string literals (RFC 8259) that always parse: the quote, the backslash and
// every control character escaped, and nothing but ASCII in the output, every
// other character as a \u escape (a surrogate pair above U+FFFF).

// Text that should be UTF-8 (port names, messages): each valid UTF-8 sequence
// stands for its character; a byte that belongs to none is read as Latin-1.
std::string JsonString(std::string_view text);
// Bytes that carry no encoding (a device's version field): each byte is read as
// Latin-1, so 0xE9 becomes "\u00e9" and a NUL "\u0000".
std::string JsonLatin1(const uint8_t* bytes, size_t count);
// Bytes as lower-case hex digits, two per byte: "31e92200".
std::string HexBytes(const uint8_t* bytes, size_t count);

// Text for a line that people read: valid UTF-8 kept, control characters and
// bytes that are no UTF-8 as \xNN, so that a line stays one line of UTF-8.
std::string PrintableText(std::string_view text);
