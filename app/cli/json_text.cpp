/*
 * Writes text and raw bytes as JSON literals, hex digits or lines for people. JsonString decodes
 * UTF-8 and passes each character to AppendCharacter, which picks the escape; JsonLatin1 passes
 * its bytes there undecoded. PrintableText shares the decoder but copies valid sequences as they
 * are. The functions keep no state between calls.
 */
#include "app/cli/json_text.h"

#include <cstdio>

namespace {

void AppendEscape(std::string& out, uint32_t unit) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit & 0xFFFF));
    out += escaped;
}

void AppendCharacter(std::string& out, uint32_t character) {
    switch (character) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: break;
    }
    if (character >= 0x20 && character < 0x7F) {
        out += static_cast<char>(character);
    } else if (character < 0x10000) {
        AppendEscape(out, character);
    } else {
        const uint32_t offset = character - 0x10000;
        AppendEscape(out, 0xD800 + (offset >> 10));
        AppendEscape(out, 0xDC00 + (offset & 0x3FF));
    }
}

// The length of the valid UTF-8 sequence at the start of `text` and its
// character, or 0 when it does not start one (overlong forms, surrogates and
// values above U+10FFFF are not valid).
size_t DecodeUtf8(std::string_view text, uint32_t* character) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
    // `text` must not be empty, which the loops of both callers see to.
    const uint8_t lead = byte(0);
    size_t length;
    uint32_t value, minimum;
    if (lead < 0x80) {
        *character = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // The lead byte gives the length and the top bits, each further byte six more: C3 A9 gives
        // 3, then (3 << 6) | 0x29 = 0xE9. `minimum` is the least value that needs this length.
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length) return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(i) & 0x3F);
    }
    // C0 AF, an overlong '/', comes to 0x2F, below 0x80, and is refused. On 0 `*character` stays
    // unset, so callers test the length first.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *character = value;
    return length;
}

}  // namespace

std::string JsonString(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        uint32_t character;
        size_t length = DecodeUtf8(text, &character);
        if (length == 0) {
            character = static_cast<uint8_t>(text[0]);  // not UTF-8: read as Latin-1
            // Just the one byte is skipped, so a valid sequence right after it is still decoded.
            length = 1;
        }
        AppendCharacter(out, character);
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

std::string JsonLatin1(const uint8_t* bytes, size_t count) {
    std::string out = "\"";
    // `count` alone ends the loop; a NUL byte is written like the others.
    for (size_t i = 0; i < count; ++i) AppendCharacter(out, bytes[i]);
    out += '"';
    return out;
}

std::string HexBytes(const uint8_t* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 0x0F];
    }
    return out;
}

std::string PrintableText(std::string_view text) {
    std::string out;
    while (!text.empty()) {
        uint32_t character;
        const size_t length = DecodeUtf8(text, &character);
        // The backslash is escaped too, as \x5c, so that a \x in the result can't be mistaken for
        // one that stood in the text. The other characters caught here are single bytes, so
        // text[0] is the whole of them.
        if (length == 0 || character < 0x20 || character == 0x7F || character == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<uint8_t>(text[0]));
            out += escaped;
            text.remove_prefix(1);
            continue;
        }
        out.append(text.substr(0, length));
        text.remove_prefix(length);
    }
    return out;
}
