#pragma once
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/emulated_service.h"

namespace midi {

// An in-process MIDI service. A peer (the simulated device, or a test) registers
// named ports: what the host sends on an output port is handed to the peer's
// receiver, and what the peer sends to an input port reaches the host's buffers.
// Like a real service it has a thread of its own: input callbacks run there, and
// in the OnServiceThread mode so does the completion of every send.
class VirtualMidiService : public EmulatedService {
public:
    enum class Completion {
        OnServiceThread,  // MHDR_DONE set by the service thread once the peer has the bytes
        BeforeReturn,     // MHDR_DONE set before OutLongMsg returns (as the ALSA backend does)
    };
    using PeerReceiver = std::function<void(const uint8_t* bytes, size_t length)>;
    // A receiver that is also told when the host sent the message, which on a
    // loaded machine may be well before the service thread delivers it.
    using TimedPeerReceiver =
        std::function<void(const uint8_t* bytes, size_t length, std::chrono::steady_clock::time_point sentAt)>;

    explicit VirtualMidiService(Completion mode = Completion::OnServiceThread);
    ~VirtualMidiService() override;

    // --- peer side ---
    // An output port of the host; the receiver runs on the service thread.
    int AddOutputPort(const std::string& name, PeerReceiver receiver);
    int AddTimedOutputPort(const std::string& name, TimedPeerReceiver receiver);
    // An input port of the host, fed by SendToHost.
    int AddInputPort(const std::string& name);
    // The port disappears (device unplugged): it leaves the lists, and open
    // handles on it fail from then on. Its receiver is not running once this returns.
    void RemovePort(int portId);
    // Queues bytes for every started input handle on the port, after `delayMs`
    // program milliseconds. A message not starting with F0 arrives as a short message.
    void SendToHost(int inputPortId, std::vector<uint8_t> bytes, int64_t delayMs = 0);

    // --- test controls ---
    // While stalled, sends are accepted but never completed.
    void SetOutputStalled(bool stalled);
    // Waits until every queued delivery has been made (or the time is up).
    bool WaitIdle(int64_t ms);

protected:
    unsigned CountPorts(Direction direction) override;
    MidiResult PortName(Direction direction, unsigned index, std::string* name) override;
    MidiResult OpenInput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) override;
    void CloseInput(MidiHandle handle, std::unique_ptr<Link> link) override;
    MidiResult OpenOutput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) override;
    void CloseOutput(MidiHandle handle, std::unique_ptr<Link> link) override;
    MidiResult Send(MidiHandle handle, Link& link, MIDIHDR* header) override;

private:
    struct Port {
        int id;
        bool isOutput;
        std::string name;
        TimedPeerReceiver receiver;
        bool present = true;
    };
    struct PortLink : Link {
        explicit PortLink(int id) : portId(id) {}
        int portId;
    };
    struct OutJob {
        MidiHandle handle;
        int portId;
        MIDIHDR* header;                // completed by the service thread (OnServiceThread)
        std::vector<uint8_t> bytes;     // copied at send time (BeforeReturn)
        std::chrono::steady_clock::time_point sentAt;
    };
    struct TimedInput {
        std::chrono::steady_clock::time_point due;
        uint64_t sequence;
        int portId;
        std::vector<uint8_t> bytes;
    };

    // Lock held from here on.
    bool ServiceWork(std::unique_lock<platform::Mutex>& lock);
    std::chrono::steady_clock::time_point NextDue() const;
    const Port* PortAt(bool isOutput, unsigned index) const;
    bool Present(int portId) const;
    MidiResult Claim(bool isOutput, unsigned index, MidiHandle handle, std::unique_ptr<Link>* link);
    bool DeliverTimedInput();
    bool RunOutJob(std::unique_lock<platform::Mutex>& lock);

    const Completion m_mode;
    std::vector<Port> m_ports;
    int m_nextPortId = 1;
    std::map<MidiHandle, int> m_openPorts;  // handle -> port
    std::deque<OutJob> m_outJobs;
    std::vector<TimedInput> m_timedInput;
    uint64_t m_inputSequence = 0;
    bool m_stalled = false;
};

}  // namespace midi
