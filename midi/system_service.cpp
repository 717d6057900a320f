/*
 * Picks the MIDI backend at compile time: WinMM comes first, then RtMidi, and a build with neither
 * gets a service whose port list starts out empty.
 */
#include "midi/system_service.h"

#include "midi/virtual/virtual_midi_service.h"
#if defined(TRV_HAVE_RTMIDI)
#include "midi/rtmidi/alsa_access.h"
#include "midi/rtmidi/rtmidi_service.h"
#endif
#if defined(TRV_HAVE_WINMM)
#include "midi/winmm/winmm_service.h"
#endif

namespace midi {

std::unique_ptr<MidiService> CreateSystemMidiService() {
#if defined(TRV_HAVE_WINMM)
    return std::make_unique<WinMmService>();
#elif defined(TRV_HAVE_RTMIDI)
    return RtMidiService::Create();
#else
    return std::make_unique<VirtualMidiService>();  // no backend in this build: no ports
#endif
}

bool SystemMidiAccessDenied() {
#if defined(TRV_HAVE_RTMIDI)
    return CheckSequencerAccess() == SequencerAccess::Denied;
#else
    // Only the RtMidi build has a sequencer whose access can be refused.
    return false;
#endif
}

}  // namespace midi
