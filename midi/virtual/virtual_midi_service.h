#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/input_delivery.h"
#include "midi/midi_service.h"

namespace midi {

// An in-process MIDI service. A peer (the simulated device, or a test) registers
// named ports: what the host sends on an output port is handed to the peer's
// receiver, and what the peer sends to an input port reaches the host's buffers.
// Like a real service it has a thread of its own: input callbacks run there, and
// in the OnServiceThread mode so does the completion of every send.
class VirtualMidiService : public MidiService {
public:
    enum class Completion {
        OnServiceThread,  // MHDR_DONE set by the service thread once the peer has the bytes
        BeforeReturn,     // MHDR_DONE set before OutLongMsg returns (as the RtMidi backend does)
    };
    enum class Op {
        InGetDevCaps, OutGetDevCaps, InOpen, InReset, InPrepareHeader, InAddBuffer, InStart, InStop,
        InUnprepareHeader, InClose, OutOpen, OutClose, OutPrepareHeader, OutLongMsg, OutUnprepareHeader,
        Count
    };
    using PeerReceiver = std::function<void(const uint8_t* bytes, size_t length)>;

    explicit VirtualMidiService(Completion mode = Completion::OnServiceThread);
    ~VirtualMidiService() override;
    VirtualMidiService(const VirtualMidiService&) = delete;
    VirtualMidiService& operator=(const VirtualMidiService&) = delete;

    // --- peer side ---
    // An output port of the host; the receiver runs on the service thread.
    int AddOutputPort(const std::string& name, PeerReceiver receiver);
    // An input port of the host, fed by SendToHost.
    int AddInputPort(const std::string& name);
    // The port disappears (device unplugged): it leaves the lists, and open
    // handles on it fail from then on. Its receiver is not running once this returns.
    void RemovePort(int portId);
    // Queues bytes for every started input handle on the port, after `delayMs`
    // program milliseconds. A message not starting with F0 arrives as a short message.
    void SendToHost(int inputPortId, std::vector<uint8_t> bytes, int64_t delayMs = 0);

    // --- test controls ---
    // The next `times` calls of the operation fail.
    void FailOperation(Op op, unsigned times = ~0u);
    unsigned CallCount(Op op) const;
    // While stalled, sends are accepted but never completed.
    void SetOutputStalled(bool stalled);
    // Waits until every queued delivery has been made (or the time is up).
    bool WaitIdle(int64_t ms);

    // --- MidiService ---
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

private:
    struct Port {
        int id;
        bool isOutput;
        std::string name;
        PeerReceiver receiver;
        bool present = true;
    };
    struct InHandle {
        int portId;
        InputDelivery delivery;
    };
    struct OutHandle {
        int portId;
    };
    struct OutJob {
        MidiHandle handle;
        MIDIHDR* header;                // completed by the service thread (OnServiceThread)
        std::vector<uint8_t> bytes;     // copied at send time (BeforeReturn)
    };
    struct TimedInput {
        std::chrono::steady_clock::time_point due;
        uint64_t sequence;
        int portId;
        std::vector<uint8_t> bytes;
    };

    bool ShouldFail(Op op);  // counts the call; m_mutex held
    const Port* PortAt(bool isOutput, unsigned index) const;
    MidiResult GetCaps(bool isOutput, unsigned index, MidiCaps* caps, Op op);
    void WaitNoCallback(std::unique_lock<std::mutex>& lock, MidiHandle handle);
    void ServiceLoop();
    bool RunOneStep(std::unique_lock<std::mutex>& lock);
    bool DeliverInput(std::unique_lock<std::mutex>& lock);
    bool Busy() const;

    const Completion m_mode;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;      // work for the service thread
    std::condition_variable m_progress;  // a callback or delivery finished
    std::vector<Port> m_ports;
    int m_nextPortId = 1;
    std::map<MidiHandle, InHandle> m_inHandles;
    std::map<MidiHandle, OutHandle> m_outHandles;
    MidiHandle m_nextHandle = 0x100;
    std::deque<OutJob> m_outJobs;
    std::vector<TimedInput> m_timedInput;
    uint64_t m_inputSequence = 0;
    MidiHandle m_activeHandle = 0;  // handle whose callback or delivery is running
    bool m_stalled = false;
    bool m_quit = false;
    unsigned m_failures[static_cast<int>(Op::Count)] = {};
    unsigned m_calls[static_cast<int>(Op::Count)] = {};
    std::thread::id m_serviceThreadId;
    std::thread m_thread;
};

}  // namespace midi
