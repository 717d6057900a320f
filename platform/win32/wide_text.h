#pragma once
#include <string>

namespace platform {

// Texts of the program are UTF-8; the system's wide-character calls take UTF-16.
std::wstring WideFromUtf8(const char* text);
// Port names come in the system's code page (ANSI); for showing only.
std::wstring WideFromSystemCodePage(const char* text);

}  // namespace platform
