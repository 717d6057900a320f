#pragma once

namespace midi {

// What opening the ALSA sequencer (where USB MIDI devices appear on Linux)
// said. Denied: the device node is there but closed to this user (not in the
// "audio" group, and no desktop session gave it access). Full: the kernel's 64
// user clients are all taken by other programs.
enum class SequencerAccess { Absent, Open, Denied, Full };

// From snd_seq_open's result (0, or a negative errno): the open itself is the
// one true test (permissions, ACLs a desktop session grants, security modules,
// free clients), and it is the service's own, so that no check holds a client
// of its own.
SequencerAccess AccessFromOpenResult(int result);

}  // namespace midi
