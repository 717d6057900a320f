#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "app/cli/cli_feedback.h"
#include "app/cli/json_text.h"
#include "engine/region_table.h"

namespace {

using namespace std::string_literals;

// Every output is a JSON string literal of nothing but printable ASCII.
TEST(JsonText, TextIsEscapedAndBrokenUtf8ReadAsLatin1) {
    const std::pair<std::string, const char*> cases[] = {
        {"Device found.", R"("Device found.")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a\\b", R"("a\\b")"},
        {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
        {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
        {"1.\0"s "0", R"("1.\u00000")"},
        {"caf\xc3\xa9", R"("caf\u00e9")"},                       // UTF-8
        {"\xe2\x82\xac", R"("\u20ac")"},                         // three bytes
        {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},               // above U+FFFF: a surrogate pair
        {"1\xe9", R"("1\u00e9")"},                               // a lone Latin-1 byte
        {"\xe2\x82", R"("\u00e2\u0082")"},                       // a sequence cut short
        {"\xc0\x80", R"("\u00c0\u0080")"},                       // an overlong NUL
        {"\xed\xa0\x80", R"("\u00ed\u00a0\u0080")"},             // a surrogate in UTF-8
        {"\xf4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},  // above U+10FFFF
        {"\xff\xfe", R"("\u00ff\u00fe")"},
    };
    for (const auto& [text, json] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(JsonString(text), json);
    }
}

TEST(JsonText, BytesAreReadAsLatin1AndShownInHex) {
    const uint8_t version[] = {0x31, 0xe9, 0x22, 0x00};
    EXPECT_EQ(JsonLatin1(version, 4), R"("1\u00e9\"\u0000")");
    const uint8_t utf8[] = {0xc3, 0xa9, 0x5c, 0x0a};  // not taken for UTF-8: a version has no encoding
    EXPECT_EQ(JsonLatin1(utf8, 4), R"("\u00c3\u00a9\\\n")");
    EXPECT_EQ(HexBytes(version, 4), "31e92200");
    EXPECT_EQ(HexBytes(utf8, 4), "c3a95c0a");
}

// The version events of `trv-update versions --json`, line for line.
TEST(JsonText, VersionEventsCarryTheBytesTwice) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    CliFeedback feedback(CliFeedback::Style::Json, out);
    OperationEvents::AreaVersion areas[3] = {
        {AreaBoot, {0x22, 0x5c, 0x0a, 0x00}, false, "    "},
        {AreaSub, {0x31, 0xe9, 0x20, 0x2d}, false, "    "},
        {AreaMain, {0xff, 0xff, 0xff, 0xff}, true, "1.10"},
    };
    feedback.VersionsRead(areas);
    feedback.VersionEvents();
    std::rewind(out);
    std::string written;
    for (int c; (c = std::fgetc(out)) != EOF;) written += static_cast<char>(c);
    std::fclose(out);
    EXPECT_EQ(written,
              R"({"event":"version","area":"BOOT","device":"\"\\\n\u0000","device_hex":"225c0a00","image":""})" "\n"
              R"({"event":"version","area":"SUB","device":"1\u00e9 -","device_hex":"31e9202d","image":""})" "\n"
              R"({"event":"version","area":"MAIN","device":"Erased","device_hex":"ffffffff","image":"1.10"})" "\n");
}

}  // namespace
