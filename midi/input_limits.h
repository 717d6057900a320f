#pragma once
#include <cstdint>

namespace midi {

// What one input may hold of received messages that the program has not taken
// yet, in the port's queue and in the service beneath it alike. A device that
// floods the host beyond this loses the excess (counted) rather than growing
// the program's memory.
constexpr uint32_t kMaxQueuedMessages = 1024;
constexpr uint64_t kMaxQueuedBytes = 1u << 20;

}  // namespace midi
