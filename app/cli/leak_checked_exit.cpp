/*
 * Flushes the output, checks for leaks where a sanitizer is built in, and ends the process without
 * running destructors or exit handlers.
 */
#include "app/cli/leak_checked_exit.h"

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#define TRV_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define TRV_LEAK_CHECK 1
#endif
#endif

#if defined(TRV_LEAK_CHECK)
#include <sanitizer/lsan_interface.h>
#endif

void LeakCheckedExit(int code) {
    // std::_Exit need not flush, so buffered output could be lost.
    std::fflush(stdout);
    std::fflush(stderr);
#if defined(TRV_LEAK_CHECK)
    // Zero also when leak detection is switched off (detect_leaks=0).
    if (__lsan_do_recoverable_leak_check() != 0) code = kExitLeakFound;
#endif
    std::_Exit(code);
}
