#pragma once

// The exit status when a leak was found before the process ended (the number
// LeakSanitizer itself ends a process with).
constexpr int kExitLeakFound = 23;

// Ends the process at once, as std::_Exit does, with `code`. LeakSanitizer looks
// for leaks only at a normal exit; in a build with it, this looks first and ends
// with kExitLeakFound when it finds one (reported on stderr). Elsewhere it is
// std::_Exit(code).
[[noreturn]] void LeakCheckedExit(int code);
