#pragma once

namespace midi {

constexpr int kPortNameBufferSize = 40;  // callers pass at least this; names are cut to 39 characters

// Copies a port name into a caller's buffer of at least 40 bytes: at most 39
// characters and a terminating zero; a null name gives the empty name.
void CopyPortName(const char* name, char* buffer);

}  // namespace midi
