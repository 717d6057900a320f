/*
 * Turns JSON text into a tree of JsonValue in one pass, by recursive descent. ParseJson starts
 * Value on the text; Value picks a reader by the first character, and Array and Object call Value
 * again for what they hold. The readers share one position in the text, which moves forward and is
 * not set back. A false from any of them runs up through its callers to ParseJson, which drops the
 * half-filled tree and returns none. The JsonValue accessors look members up in the finished tree.
 */
#include "app/cli/json_reader.h"

#include <cstdlib>

namespace {

class Parser {
public:
    // The view is not copied, so the text must outlive the parser; in ParseJson both last for the
    // one call.
    explicit Parser(std::string_view text) : m_text(text) {}

    bool Value(JsonValue* out, int depth) {
        // Bounds the recursion, and so the stack, however deep the text nests. The outermost value
        // has depth 0: 32 nested arrays may still hold a number, one more array around them fails.
        if (depth > 32) return false;
        Blank();
        if (m_at >= m_text.size()) return false;
        const char c = m_text[m_at];
        if (c == '{') return Object(out, depth);
        if (c == '[') return Array(out, depth);
        if (c == '"') {
            out->type = JsonValue::Type::String;
            return String(&out->text);
        }
        if (Word("true")) return out->type = JsonValue::Type::Bool, out->boolean = true, true;
        if (Word("false")) return out->type = JsonValue::Type::Bool, out->boolean = false, true;
        if (Word("null")) return out->type = JsonValue::Type::Null, true;
        // Whatever starts no other value ends here, and Number refuses it by finding no character
        // of its own.
        return Number(out);
    }

    bool AtEnd() {
        Blank();
        return m_at == m_text.size();
    }

private:
    void Blank() {
        while (m_at < m_text.size() && (m_text[m_at] == ' ' || m_text[m_at] == '\t' || m_text[m_at] == '\n' ||
                                        m_text[m_at] == '\r')) {
            ++m_at;
        }
    }
    // Moves on a match alone, so that Value can try one word after another. What follows the word
    // is left to the caller: in "truex" the "x" fails there, being no blank, comma, bracket or
    // end.
    bool Word(std::string_view word) {
        if (m_text.substr(m_at, word.size()) != word) return false;
        m_at += word.size();
        return true;
    }
    bool Number(JsonValue* out) {
        const size_t start = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '-') ++m_at;
        // Collects the characters a number may hold without judging their order; strtod does that
        // below. "1-2" is collected whole and refused, because strtod stops at the '-'.
        while (m_at < m_text.size() && std::string_view("0123456789.eE+-").find(m_text[m_at]) != std::string_view::npos) {
            ++m_at;
        }
        if (m_at == start) return false;
        // strtod needs a terminating NUL, which a view into the text does not have.
        const std::string digits(m_text.substr(start, m_at - start));
        char* end = nullptr;
        out->number = std::strtod(digits.c_str(), &end);
        out->type = JsonValue::Type::Number;
        return end != nullptr && *end == '\0';
    }
    static void Utf8(uint32_t c, std::string* out) {
        if (c < 0x80) {
            *out += static_cast<char>(c);
        } else if (c < 0x800) {
            *out += static_cast<char>(0xC0 | (c >> 6));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *out += static_cast<char>(0xE0 | (c >> 12));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (c >> 18));
            *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    // Reads exactly four hex digits, checked against the end beforehand, so the loop needs no
    // bounds check: "00e9" gives 0xE9.
    bool Hex4(uint32_t* value) {
        if (m_at + 4 > m_text.size()) return false;
        *value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_at++];
            *value <<= 4;
            if (c >= '0' && c <= '9') *value |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') *value |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') *value |= static_cast<uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    // Appends to `out`, so callers hand in an empty string. Called with the position on the
    // opening quote; true leaves it just after the closing one.
    bool String(std::string* out) {
        ++m_at;  // the quote
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            if (c == '"') return true;
            // A raw control character must be escaped in JSON. Without the cast, bytes of UTF-8
            // sequences would be negative where char is signed, and would be refused too.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                *out += c;
                continue;
            }
            if (m_at >= m_text.size()) return false;
            const char e = m_text[m_at++];
            switch (e) {
                case '"': *out += '"'; break;
                case '\\': *out += '\\'; break;
                case '/': *out += '/'; break;
                case 'b': *out += '\b'; break;
                case 'f': *out += '\f'; break;
                case 'n': *out += '\n'; break;
                case 'r': *out += '\r'; break;
                case 't': *out += '\t'; break;
                case 'u': {
                    uint32_t unit = 0;
                    if (!Hex4(&unit)) return false;
                    if (unit >= 0xD800 && unit < 0xDC00 && m_text.substr(m_at, 2) == "\\u") {
                        m_at += 2;
                        uint32_t low = 0;
                        if (!Hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
                        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    }
                    Utf8(unit, out);
                    break;
                }
                default: return false;
            }
        }
        return false;
    }
    bool Array(JsonValue* out, int depth) {
        out->type = JsonValue::Type::Array;
        ++m_at;
        Blank();
        if (m_at < m_text.size() && m_text[m_at] == ']') return ++m_at, true;
        for (;;) {
            JsonValue item;
            // After a comma another value has to come, so "[1,]" fails here: the ']' starts no
            // value.
            if (!Value(&item, depth + 1)) return false;
            out->items.push_back(std::move(item));
            Blank();
            if (m_at >= m_text.size()) return false;
            if (m_text[m_at] == ']') return ++m_at, true;
            if (m_text[m_at++] != ',') return false;
        }
    }
    bool Object(JsonValue* out, int depth) {
        out->type = JsonValue::Type::Object;
        ++m_at;
        Blank();
        if (m_at < m_text.size() && m_text[m_at] == '}') return ++m_at, true;
        for (;;) {
            Blank();
            std::string key;
            if (m_at >= m_text.size() || m_text[m_at] != '"' || !String(&key)) return false;
            Blank();
            if (m_at >= m_text.size() || m_text[m_at++] != ':') return false;
            JsonValue value;
            if (!Value(&value, depth + 1)) return false;
            // Where a key comes twice, the later value replaces the earlier one.
            out->members[key] = std::move(value);
            Blank();
            if (m_at >= m_text.size()) return false;
            if (m_text[m_at] == '}') return ++m_at, true;
            if (m_text[m_at++] != ',') return false;
        }
    }

    std::string_view m_text;
    size_t m_at = 0;
};

}  // namespace

// The pointer leads into this value's own map and is good only as long as that member stands. A
// value that is no object has no members and gives null.
const JsonValue* JsonValue::Member(const std::string& key) const {
    const auto found = members.find(key);
    return found == members.end() ? nullptr : &found->second;
}

std::string JsonValue::String(const std::string& key, const std::string& otherwise) const {
    const JsonValue* value = Member(key);
    return value != nullptr && value->type == Type::String ? value->text : otherwise;
}

double JsonValue::Number(const std::string& key, double otherwise) const {
    const JsonValue* value = Member(key);
    return value != nullptr && value->type == Type::Number ? value->number : otherwise;
}

bool JsonValue::Bool(const std::string& key, bool otherwise) const {
    const JsonValue* value = Member(key);
    return value != nullptr && value->type == Type::Bool ? value->boolean : otherwise;
}

std::optional<JsonValue> ParseJson(std::string_view text) {
    Parser parser(text);
    JsonValue value;
    // The order matters: AtEnd looks at what Value left over, so "{} x" is refused although its
    // first value is whole. Empty text fails in Value.
    if (!parser.Value(&value, 0) || !parser.AtEnd()) return std::nullopt;
    return value;
}
