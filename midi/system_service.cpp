#include "midi/system_service.h"

#include <atomic>

#include "midi/virtual/virtual_midi_service.h"
#if defined(TRV_HAVE_LINUX_MIDI)
#include "midi/alsa/alsa_access.h"
#include "midi/alsa/alsa_service.h"
#include "midi/jack/jack_access.h"
#include "midi/jack/jack_service.h"
#endif
#if defined(TRV_HAVE_WINMM)
#include "midi/winmm/winmm_service.h"
#endif

namespace midi {

namespace {
std::atomic<MidiSystemProblem> g_problem{MidiSystemProblem::None};
}  // namespace

std::unique_ptr<MidiService> CreateSystemMidiService(SystemBackend* chosen) {
    SystemBackend backend = SystemBackend::None;
    MidiSystemProblem problem = MidiSystemProblem::None;
    std::unique_ptr<MidiService> service;
#if defined(TRV_HAVE_WINMM)
    backend = SystemBackend::WinMm;
    service = std::make_unique<WinMmService>();
#elif defined(TRV_HAVE_LINUX_MIDI)
    // The ALSA sequencer where it opens (its one client, opened once); without
    // the device node (no sound support in the kernel) it has nothing to offer.
    auto alsa = std::make_unique<AlsaService>();
    if (alsa->Connected()) {
        backend = SystemBackend::Alsa;
        service = std::move(alsa);
    } else if (alsa->Access() == SequencerAccess::Denied) {
        problem = MidiSystemProblem::AccessDenied;
    } else if (alsa->Access() == SequencerAccess::Full) {
        problem = MidiSystemProblem::SequencerFull;
    }
    // Else a running JACK server (libjack is not asked where none runs: it would
    // print complaints of its own).
    if (!service && JackServerSocketPresent()) {
        auto jack = std::make_unique<JackService>();
        if (jack->Connected()) {
            backend = SystemBackend::Jack;
            service = std::move(jack);
        }
    }
#endif
    if (!service) service = std::make_unique<VirtualMidiService>();  // no backend: no ports
    g_problem.store(problem);
    if (chosen != nullptr) *chosen = backend;
    return service;
}

MidiSystemProblem SystemMidiProblem() { return g_problem.load(); }

}  // namespace midi
