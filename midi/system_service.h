#pragma once
#include <memory>

#include "midi/midi_service.h"

namespace midi {

// The system's MIDI service, chosen once at start-up: the backend built for this
// platform, or a service without ports where none is available.
std::unique_ptr<MidiService> CreateSystemMidiService();

}  // namespace midi
