/*
 * Both public functions share one two-pass conversion, measuring first and then filling, and
 * differ only in code page; null or empty text and a failed measurement give an empty string.
 */
#include "platform/win32/wide_text.h"

#include <windows.h>

namespace platform {
namespace {
std::wstring Convert(UINT codePage, const char* text) {
    if (text == nullptr || *text == '\0') return {};
    const int length = MultiByteToWideChar(codePage, 0, text, -1, nullptr, 0);
    if (length <= 0) return {};
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(codePage, 0, text, -1, wide.data(), length);
    // Passing -1 makes the length count the terminator: "abc" measures 4 and keeps 3.
    wide.resize(static_cast<size_t>(length - 1));  // without the terminator
    return wide;
}
}  // namespace

std::wstring WideFromUtf8(const char* text) { return Convert(CP_UTF8, text); }
std::wstring WideFromSystemCodePage(const char* text) { return Convert(CP_ACP, text); }

}  // namespace platform
