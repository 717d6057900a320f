#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reads the JSON that trv-update writes (its events, its history lines): one
// value of RFC 8259, strings with their \u escapes turned into UTF-8.
struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::map<std::string, JsonValue> members;

    // Convenience for objects: a member's value, or the default where the
    // member is missing or of another type.
    std::string String(const std::string& key, const std::string& otherwise = "") const;
    double Number(const std::string& key, double otherwise = 0) const;
    bool Bool(const std::string& key, bool otherwise = false) const;
    const JsonValue* Member(const std::string& key) const;
};

// The value that `text` holds whole (blanks around it allowed), or none.
std::optional<JsonValue> ParseJson(std::string_view text);
