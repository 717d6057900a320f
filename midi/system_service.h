#pragma once
#include <memory>

#include "midi/midi_service.h"

namespace midi {

// Which of the system's MIDI services was chosen.
enum class SystemBackend { None, Alsa, Jack, WinMm };

// Why the system's MIDI service may show no device that is there: on Linux,
// the ALSA sequencer is there but closed to this user, or its 64 user clients
// are all taken by other programs.
enum class MidiSystemProblem { None, AccessDenied, SequencerFull };

// The system's MIDI service, chosen once at start-up: the backend built for this
// platform (on Linux the ALSA sequencer, else a running JACK server), or a
// service without ports where none is available.
std::unique_ptr<MidiService> CreateSystemMidiService(SystemBackend* chosen = nullptr);

// What the last CreateSystemMidiService of this process found in the way (from
// the sequencer's own open, so that no check holds a client of its own), for a
// front end that finds no device to say why. Any thread.
MidiSystemProblem SystemMidiProblem();

}  // namespace midi
