/*
 * Cuts a name to fit the buffer; strnlen stops after 39 bytes, leaving the fortieth for the
 * terminating zero.
 */
#include "midi/port_name.h"

#include <cstring>

namespace midi {

void CopyPortName(const char* name, char* buffer) {
    constexpr size_t kMaxChars = 39;
    if (name == nullptr) {
        buffer[0] = '\0';
        return;
    }
    const size_t n = strnlen(name, kMaxChars);
    std::memcpy(buffer, name, n);
    buffer[n] = '\0';
}

}  // namespace midi
