#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/input_delivery.h"
#include "midi/port_claim.h"
#include "midi/rtmidi/closed_outputs.h"
#include "midi/midi_service.h"

class RtMidiIn;
class RtMidiOut;

namespace midi {

class JackServerWatch;

// The MIDI service over RtMidi: the ALSA sequencer where it can be opened (where
// USB MIDI devices appear on Linux desktops), else a running JACK server.
//
// Port numbers refer to the lists as the last count saw them; an open finds the
// port by that name again, so ports that come and go in between (other programs,
// other updaters) never make it open the wrong one. RtMidi calls back on its own
// thread (JACK's process thread): the callback only copies the bytes and wakes
// the service thread, which hands them to the port's buffers.
class RtMidiService : public MidiService {
public:
    enum class Backend { Alsa, Jack, None };

    // Chooses the backend once: ALSA, else JACK, else none (no ports).
    static std::unique_ptr<RtMidiService> Create();
    static bool AlsaSequencerPresent();
    explicit RtMidiService(Backend backend);
    ~RtMidiService() override;
    RtMidiService(const RtMidiService&) = delete;
    RtMidiService& operator=(const RtMidiService&) = delete;

    Backend GetBackend() const { return m_backend; }

    unsigned InGetNumDevs() override;
    unsigned OutGetNumDevs() override;
    MidiResult InGetDevCaps(unsigned index, MidiCaps* caps) override;
    MidiResult OutGetDevCaps(unsigned index, MidiCaps* caps) override;
    MidiResult InOpen(MidiHandle* handle, unsigned index, MidiInProc callback, uintptr_t instance) override;
    MidiResult InReset(MidiHandle handle) override;
    MidiResult InPrepareHeader(MidiHandle handle, MIDIHDR* header) override;
    MidiResult InAddBuffer(MidiHandle handle, MIDIHDR* header) override;
    MidiResult InStart(MidiHandle handle) override;
    MidiResult InStop(MidiHandle handle) override;
    MidiResult InUnprepareHeader(MidiHandle handle, MIDIHDR* header) override;
    MidiResult InClose(MidiHandle handle) override;
    MidiResult OutOpen(MidiHandle* handle, unsigned index) override;
    MidiResult OutClose(MidiHandle handle) override;
    MidiResult OutPrepareHeader(MidiHandle handle, MIDIHDR* header) override;
    MidiResult OutLongMsg(MidiHandle handle, MIDIHDR* header) override;
    MidiResult OutUnprepareHeader(MidiHandle handle, MIDIHDR* header) override;

    // Called by RtMidi on its thread.
    void OnInput(MidiHandle handle, const std::vector<unsigned char>& message);

private:
    // What RtMidi's callback is given; lives as long as the RtMidiIn.
    struct InputContext {
        RtMidiService* service;
        MidiHandle handle;
    };
    struct InHandle {
        std::unique_ptr<RtMidiIn> midi;
        InputDelivery delivery;
        std::unique_ptr<InputContext> context;
        PortClaim claim;  // released after the port is closed
    };
    static void InputCallback(double timeStamp, std::vector<unsigned char>* message, void* user);
    struct OutHandle {
        std::unique_ptr<RtMidiOut> midi;
        PortClaim claim;
    };

    bool Usable() const;
    // A JACK server that is there but whose cycle has stopped.
    bool ServerUnresponsive();
    void ServiceLoop();
    void WaitNoCallback(std::unique_lock<std::mutex>& lock, MidiHandle handle);

    const Backend m_backend;
    std::unique_ptr<JackServerWatch> m_watch;
    std::unique_ptr<RtMidiIn> m_inProbe;  // port lists
    std::unique_ptr<RtMidiOut> m_outProbe;  // never opens a port: safe to delete
    ClosedOutputs m_closedOutputs;          // outputs are never deleted while open
    std::mutex m_probeMutex;                // the probes and the name lists
    std::vector<std::string> m_inNames;     // as the last count saw them
    std::vector<std::string> m_outNames;

    std::mutex m_mutex;  // handles and deliveries
    std::condition_variable m_wake;
    std::condition_variable m_progress;
    std::map<MidiHandle, InHandle> m_inHandles;
    std::map<MidiHandle, OutHandle> m_outHandles;
    MidiHandle m_nextHandle = 0x100;
    MidiHandle m_activeHandle = 0;
    bool m_quit = false;
    std::thread::id m_serviceThreadId;
    std::thread m_thread;
};

}  // namespace midi
