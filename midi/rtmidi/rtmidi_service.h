#pragma once
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/emulated_service.h"
#include "midi/port_claim.h"
#include "midi/rtmidi/closed_outputs.h"

class RtMidiIn;
class RtMidiOut;

namespace midi {

class AlsaPortCheck;
class JackInput;
class JackOutput;
class JackServerWatch;

// The MIDI service over RtMidi: the ALSA sequencer where it can be opened (where
// USB MIDI devices appear on Linux desktops), else a running JACK server. On
// JACK the ports are JACK clients of our own (JackInput, JackOutput): RtMidi
// 5.0's JACK ports unregister their port on a live client and free their ring
// buffer while JACK's thread may still read it, both of which can crash.
//
// Port numbers refer to the lists as the last count saw them; an open finds the
// port by that name again, so ports that come and go in between (other programs,
// other updaters) never make it open the wrong one. Input arrives on the
// library's own thread (RtMidi's ALSA thread, or JACK's process thread): the
// callback only copies the bytes and wakes the service thread, which hands them
// to the port's buffers.
class RtMidiService : public EmulatedService {
public:
    enum class Backend { Alsa, Jack, None };

    // Chooses the backend once: ALSA, else JACK, else none (no ports).
    static std::unique_ptr<RtMidiService> Create();
    static bool AlsaSequencerPresent();
    explicit RtMidiService(Backend backend);
    ~RtMidiService() override;

    Backend GetBackend() const { return m_backend; }

protected:
    unsigned CountPorts(Direction direction) override;
    MidiResult PortName(Direction direction, unsigned index, std::string* name) override;
    MidiResult OpenInput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) override;
    void CloseInput(MidiHandle handle, std::unique_ptr<Link> link) override;
    MidiResult OpenOutput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) override;
    void CloseOutput(MidiHandle handle, std::unique_ptr<Link> link) override;
    MidiResult Send(MidiHandle handle, Link& link, MIDIHDR* header) override;

private:
    // What the input callback is given; lives as long as the port object. An
    // input given up on a server that no longer answers keeps its port object,
    // whose thread may run again should the server wake: the close cuts the
    // context off from the service under the gate, so no callback reaches the
    // service after it. `ready` (release here, acquire in the callback) shows
    // ThreadSanitizer the hand-over to the library's thread, whose wake-ups come
    // through the server.
    struct InputContext {
        InputContext(RtMidiService* s, MidiHandle h) : service(s), handle(h) {
            ready.store(true, std::memory_order_release);
        }
        std::atomic<bool> ready{false};
        std::mutex gate;
        RtMidiService* service = nullptr;  // null once cut off
        MidiHandle handle = 0;
    };
    // Members end in reverse order: the port closes first, then its context,
    // then the claim on its name.
    struct InLink : Link {
        PortClaim claim;
        std::unique_ptr<InputContext> context;
        std::unique_ptr<RtMidiIn> midi;   // ALSA
        std::unique_ptr<JackInput> jack;  // JACK
    };
    struct OutLink : Link {
        PortClaim claim;
        std::string destination;
        std::string ownPort;  // the name of the output's own port
        bool sent = false;    // since the open
        uint32_t sentInCycle = 0;  // JACK: the cycle under way after the last send began at this frame
        std::unique_ptr<RtMidiOut> midi;   // ALSA
        std::unique_ptr<JackOutput> jack;  // JACK
    };
    // Called on RtMidi's ALSA input thread, and on JACK's process thread.
    static void InputCallback(double timeStamp, std::vector<unsigned char>* message, void* user);
    static void JackInputCallback(const uint8_t* data, size_t size, void* user);
    MidiResult OpenJackInput(const std::string& name, InLink& in);
    MidiResult OpenJackOutput(const std::string& name, OutLink& out);
    // Keeps a closed JACK output, disconnected, to open again; closes it where
    // that cannot be done cleanly.
    void RetireJackOutput(std::unique_ptr<JackOutput> out);
    std::vector<std::string> JackPortNames(Direction direction) const;

    bool Usable() const;
    // A JACK server that is there but whose cycle has stopped.
    bool ServerUnresponsive();
    // The name of the port at `index` as the last count saw it, or empty.
    std::string NameAt(Direction direction, unsigned index);
    // What the machine-wide claim of the listed port is keyed on.
    std::string ClaimKey(const std::string& name) const;
    // The name of this program's own end of a connection, about to be opened.
    std::string OwnPortName(const char* direction);
    // `input`: also until that input's own callback has run in such a cycle.
    bool WaitConnectionRunning(const std::string& ownPort, const std::string& remote,
                               const JackInput* input = nullptr);

    const Backend m_backend;
    std::unique_ptr<JackServerWatch> m_watch;
    std::string m_jackServer;  // JackServerIdentity(), on JACK
    std::atomic<unsigned> m_ownPorts{0};
    std::unique_ptr<AlsaPortCheck> m_alsaPorts;
    std::unique_ptr<RtMidiIn> m_inProbe;  // port lists (ALSA; on JACK the watch lists them)
    std::unique_ptr<RtMidiOut> m_outProbe;
    ClosedOutputs m_closedOutputs;          // ALSA outputs, closed and kept to open again
    std::mutex m_idleJackMutex;
    std::vector<std::unique_ptr<JackOutput>> m_idleJackOutputs;  // JACK outputs, closed and kept
    std::mutex m_probeMutex;                // the probes and the name lists
    std::vector<std::string> m_inNames;     // as the last count saw them
    std::vector<std::string> m_outNames;
};

}  // namespace midi
