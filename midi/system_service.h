#pragma once
#include <memory>

#include "midi/midi_service.h"

namespace midi {

// Which of the system's MIDI services was chosen.
enum class SystemBackend { None, Alsa, Jack, WinMm };

// The system's MIDI service, chosen once at start-up: the backend built for this
// platform (on Linux the ALSA sequencer, else a running JACK server), or a
// service without ports where none is available.
std::unique_ptr<MidiService> CreateSystemMidiService(SystemBackend* chosen = nullptr);

// True where the system's MIDI service is there but closed to this user (on
// Linux: /dev/snd/seq exists and opening it is refused), so that a front end
// that finds no device can say why.
bool SystemMidiAccessDenied();

}  // namespace midi
