#pragma once

namespace midi {

// Whether this process may open the ALSA sequencer, where USB MIDI devices
// appear on Linux. Denied: the device node is there but closed to this user
// (not in the "audio" group, and no desktop session gave it access).
enum class SequencerAccess { Absent, Open, Denied };

SequencerAccess CheckSequencerAccess(const char* path = "/dev/snd/seq");

// Whether a JACK server of this user (JACK_DEFAULT_SERVER, else "default") has
// its socket up. Asked before libjack is: with no server, libjack's start-up
// prints complaints of its own (its metadata database) that no callback silences.
bool JackServerSocketPresent(const char* folder = "/dev/shm");

}  // namespace midi
