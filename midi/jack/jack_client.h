#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/jack/jack_client_api.h"
#include "midi/jack/output_ring.h"
#include "midi/sysex_joiner.h"

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace midi {

// The name under which this process opens a JACK client: `base` and the process
// id. libjack names a client's notification socket in /dev/shm after the client
// name and the user alone, not the server, so two processes that open clients of
// one name on two servers at the same moment take each other's socket, and one
// open fails (a server renames only clients of its own).
std::string JackClientName(const char* base);

// Keeps libjack from printing to stderr (the layer reports by result codes).
void SilenceJackMessages();

// One JACK client with a MIDI input port, a MIDI output port or both (an empty
// name: no such port), registered once before the client is activated and
// never unregistered:
// libjack walks a client's list of ports on its notification thread (at every
// change of the graph, anywhere on the server) without a lock, so a port
// unregistered on a live client can crash the process. Connections are made and
// undone as ports are opened and closed. A simulated device and a test's peer
// each hold one with both ports, as a device's bridge has; the service holds
// one per direction (see JackService).
//
// The process callback reads the input port (parts of a SysEx joined) and
// writes what Queue handed over to the output port; both reach the events
// target set with SetEvents, under a lock, so that once SetEvents(nullptr) has
// returned no callback reaches the old target. The client, its ring and its
// joiner live until the client is closed (or, on a server that no longer
// answers, given up with the rest of the client: midi/teardown.h).
class JackClient : public JackClientApi {
public:
    // Null when the server refuses the client or a port.
    static std::unique_ptr<JackClient> Open(const std::string& clientName, const std::string& inPort,
                                            const std::string& outPort);
    // Closes (see Close) where that has not been done, then frees what the
    // client's threads read.
    ~JackClient() override;
    JackClient(const JackClient&) = delete;
    JackClient& operator=(const JackClient&) = delete;

    // Null: none from now on (once this returns, no callback runs for the old ones).
    void SetEvents(const JackClientEvents* events) override;
    // Deactivates the client (its process callback has ended when that returns)
    // and closes it (which stops its notification thread first). Both wait on
    // the server: the service bounds them (RunBounded).
    void Close() override;

    // The server has gone (its shutdown notice came).
    bool Gone() const override { return m_gone.load(); }
    // "client:port", as the server names them.
    std::string InPortName() const;
    std::string OutPortName() const;
    // The client's name as the server gave it.
    std::string Name() const override;

    // The full names of every MIDI port of other clients that sends (`sending`)
    // or receives, in the server's order. Read from shared memory: no request.
    std::vector<std::string> Ports(bool sending) const override;
    bool PortExists(const std::string& name) const override;
    // Whether the graph the server runs now connects our port to `remote`.
    bool ConnectionRunning(bool input, const std::string& remote) const override;
    // The full names of the ports connected to `port` (anyone's), in the graph
    // the server runs now. Read from shared memory: no request (libjack sleeps
    // a cycle at most while a graph change is under way).
    std::vector<std::string> Connections(const std::string& port) const override;

    bool ConnectInput(const std::string& source) override;
    bool ConnectOutput(const std::string& destination) override;
    // Every connection of the port goes, also those another program made.
    bool DisconnectInput() override;
    bool DisconnectOutput() override;

    // The next process cycle starts a new message: what was under way is dropped.
    void ResetInput() override { m_resetInput.store(true, std::memory_order_release); }
    // Whether the process callback has run in the cycle that began at frame
    // `cycle` (jack_last_frame_time) or in a later one.
    bool HasRunSince(uint32_t cycle) const override;
    // The server's cycle, from shared memory (no request): the frame time at
    // which the cycle under way began, and the frames of a cycle.
    uint32_t CycleStart() const override;
    uint32_t BufferFrames() const override;
    // How often the process callback has run, and how long ago it last began
    // (-1: never yet), in real time: a server that runs calls it every cycle.
    // (Not the server's own time stamps: after a stall they lag real time for
    // a second or more while the cycle already runs again.)
    uint64_t Runs() const override { return m_runs.load(std::memory_order_acquire); }
    int64_t SinceLastRunMs() const override;

    // Output. A message goes out with the generation under way; NewGeneration
    // drops what is still queued (a closed connection's messages are never
    // written after it). Queue is false when the message can never fit, or no
    // cycle made room for it within `roomMs` of real time; `sequence` receives
    // its number.
    bool Queue(const uint8_t* data, size_t size, int64_t roomMs, uint64_t* sequence) override;
    void NewGeneration() override;
    // The number of the last message the process callback has written to the
    // port (0: none yet), and the frame at which that cycle began. A message
    // that could not be written at all is not counted as written: Dropped().
    uint64_t Written() const override { return m_written.load(std::memory_order_acquire); }
    uint64_t Dropped() const override { return m_dropped.load(std::memory_order_acquire); }
    uint32_t WrittenCycle() const override { return m_writtenCycle.load(std::memory_order_acquire); }
    bool Pending() const { return m_ring && !m_ring->Empty(); }

    static constexpr size_t kRingBytes = 65536;

private:
    JackClient() = default;
    static int Process(uint32_t frames, void* self);
    static void OnShutdown(void* self);
    void ReadInput(uint32_t frames);
    void WriteOutput(uint32_t frames, uint32_t cycle);

    jack_client_t* m_client = nullptr;
    jack_port_t* m_in = nullptr;
    jack_port_t* m_out = nullptr;
    std::atomic<bool> m_gone{false};

    std::mutex m_eventsMutex;
    JackClientEvents m_events;

    // Process thread only, but for the flags; each only with its port.
    std::unique_ptr<SysExJoiner> m_joiner;
    std::vector<uint8_t> m_event;  // the event being read, copied out of the port's buffer
    std::atomic<bool> m_resetInput{false};
    std::atomic<bool> m_ran{false};
    std::atomic<uint32_t> m_lastCycle{0};  // the frame at which its last cycle began
    std::atomic<uint64_t> m_runs{0};
    std::atomic<int64_t> m_lastRunAt{0};  // steady clock, nanoseconds since its epoch

    std::mutex m_queueMutex;  // one writer at a time
    std::unique_ptr<OutputRing> m_ring;
    uint64_t m_nextSequence = 1;
    std::atomic<uint32_t> m_generation{1};
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint64_t> m_dropped{0};
    std::atomic<uint32_t> m_writtenCycle{0};
};

}  // namespace midi
