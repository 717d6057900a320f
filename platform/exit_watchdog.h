#pragma once
#include <cstdint>

namespace platform {

// Once the user has closed the window the program is to end: if its teardown
// has not ended it within `realMs` (a MIDI server that no longer answers can
// hold a library's close for ever), the process ends there and then, with exit
// code 0. The system releases what it holds (instance lock, port claims).
void EndProcessWithin(int64_t realMs);

}  // namespace platform
