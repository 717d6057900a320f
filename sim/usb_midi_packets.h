#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

// USB-MIDI event packets (USB Device Class Definition for MIDI Devices 1.0,
// chapter 4): four bytes each, the cable number and a code index in the
// first, up to three MIDI bytes after it. The device has one cable, number 0.
namespace sim {

// One whole MIDI message (a SysEx from F0 to F7, a channel or system message)
// as packets on cable 0: a SysEx in threes, its last packet saying how many of
// its bytes count.
std::vector<uint8_t> MessageToPackets(const std::vector<uint8_t>& message);

// The MIDI bytes that packets for cable 0 carry, in order; packets for other
// cables, and the reserved code indexes 0 and 1, carry none. A trailing part
// shorter than a packet is ignored.
std::vector<uint8_t> PacketsToBytes(const uint8_t* packets, size_t length);

}  // namespace sim
