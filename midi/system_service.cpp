#include "midi/system_service.h"

#include "midi/virtual/virtual_midi_service.h"

namespace midi {

std::unique_ptr<MidiService> CreateSystemMidiService() {
    // No system backend in this build: a service that lists no ports.
    return std::make_unique<VirtualMidiService>();
}

}  // namespace midi
