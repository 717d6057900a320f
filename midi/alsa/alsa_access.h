#pragma once

namespace midi {

// Whether this process may open the ALSA sequencer, where USB MIDI devices
// appear on Linux. Denied: the device node is there but closed to this user
// (not in the "audio" group, and no desktop session gave it access).
enum class SequencerAccess { Absent, Open, Denied };

SequencerAccess CheckSequencerAccess(const char* path = "/dev/snd/seq");

}  // namespace midi
