#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/emulated_service.h"
#include "midi/jack/jack_client.h"
#include "midi/jack/jack_watch.h"

namespace midi {

// The MIDI service on a JACK server. Two JACK clients per service, opened once:
// one with a MIDI input port, one with a MIDI output port, each registered
// before its client is activated (see JackClient). An open connects the
// device's port to ours (or ours to it), a close undoes the connection, so one
// input and one output are open at a time. The clients also list the ports
// (those of other clients) and watch the server (JackWatch).
//
// Why two and not one: a device's ports on JACK belong to one client (a bridge
// such as a2jmidid, a simulated device). With both our ports on one client
// too, the two connections make a loop in the server's graph, which the server
// breaks by carrying one of them a cycle late: every request and answer then
// took three cycles instead of two (1024 blocks at 64 frames: 5.09 s instead of
// 3.73 s). Our output client, the device, our input client: no loop.
//
// Port numbers refer to the lists as the last count saw them; an open finds the
// port by that name again. Input arrives on JACK's process thread, which only
// joins it, copies it into a ring sized when the service is made and wakes the
// service thread, which hands it on: nothing is allocated on the process thread. A send is done once the
// process callback has written the message to the port in a cycle, not when it
// is queued: a server that stalls or drops the client first fails the send.
//
// One updater at a time on a device, in whatever process or namespace it runs:
// an open, once the server runs its connection, looks at the device port's
// connections, which every client of the server sees; where another updater's
// port is connected too, it undoes its own and fails (MMSYSERR_ALLOCATED). Two
// that connect at the same moment may both back off, never both go on: each
// looks only once the server runs its own connection, so the later look sees
// the earlier one. Other programs' connections stop nothing.
//
// Where the server refused the client, each count and open asks it again.
//
// Requests that wait on the server (a client opened or closed, a connection
// made or undone) are made only while its cycle moves (JackWatch::CycleMoves),
// and each within a bound (RunBounded): libjack's own wait is for good. One
// that outruns its bound leaves libjack waiting on the server, holding the lock
// that every request of the process takes, so the clients are given up
// (midi/teardown.h): nothing more is asked of the server, and every open and
// send fails, until that request returns. A server that answers it after all
// (one that was stopped and goes on) has the service back: the window's next
// Execute opens the ports again. Where the clients' own open outran
// its bound, they are given up for the rest of the run.
class JackService : public EmulatedService {
public:
    // The clients' names, before the process id (JackClientName).
    static constexpr const char* kInClientName = "TRV Updater in";
    static constexpr const char* kOutClientName = "TRV Updater out";
    // Far above any message of the device, and within any cycle's MIDI buffer.
    static constexpr uint32_t kMaxMessageSize = 16000;
    // How long an open waits for the server to run the graph with the port's
    // connection: the server switches graphs within its client time-out.
    static constexpr int64_t kConnectionRunningMs = 2000;
    // A closing output's last message: the cycles it takes to reach the other
    // end after it was written to the port, and the longest wait for them (and,
    // before them, for the output's own cycle to write the message).
    static constexpr int kCyclesToDeliver = 2;
    static constexpr int64_t kDeliverMs = 1000;
    // How long a send waits for a cycle to make room in the output's ring.
    static constexpr int64_t kRoomMs = 1000;
    // How long a connection made or undone, or the clients' close, may take: a
    // few milliseconds on a server that answers, whose cycle was just seen to
    // move, but a request made as the server begins to hold its cycle waits
    // for the hold (JackWatch::kHoldMs).
    static constexpr int64_t kRequestMs = JackWatch::kHoldMs;
    // How long opening and activating the clients may take (the server waits up
    // to ten client time-outs for a cycle to take a new client in).
    static constexpr int64_t kOpenMs = 10000;

    // Opens a client on the server with `clientName` and the ports named (an
    // empty name: no such port); null where it is refused.
    using ClientOpener = std::function<std::unique_ptr<JackClientApi>(
        const std::string& clientName, const std::string& inPort, const std::string& outPort)>;
    // The bounds of the requests; a test of the service's own logic shortens them.
    struct Bounds {
        int64_t requestMs = kRequestMs;
        int64_t openMs = kOpenMs;
    };

    // On the server that libjack finds (JACK_DEFAULT_SERVER), where one runs.
    JackService();
    // On the clients that `open` opens, whatever runs: for the tests of the
    // service's own logic.
    JackService(ClientOpener open, Bounds bounds);
    ~JackService() override;

    // Whether the service has its clients on a server (and has not given them up).
    bool Connected();
    // What the input's ring holds: every message the joiner hands on fits.
    static constexpr size_t kInputRingBytes = SysExJoiner::kMaxSysExBytes + 4096;

    // SysEx messages on their way to the handle: what the input's ring holds is
    // handed on first, then counted with the rest in the service's buffers.
    uint64_t InPendingCount(MidiHandle handle) override;

protected:
    unsigned CountPorts(Direction direction) override;
    MidiResult PortName(Direction direction, unsigned index, std::string* name) override;
    bool PlaceOf(Direction direction, unsigned index, PortPlace* place) override;
    MidiResult OpenInput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) override;
    void CloseInput(MidiHandle handle, std::unique_ptr<Link> link) override;
    MidiResult OpenOutput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) override;
    void CloseOutput(MidiHandle handle, std::unique_ptr<Link> link) override;
    MidiResult Send(MidiHandle handle, Link& link, MIDIHDR* header) override;

private:
    struct InLink : Link {
        std::string source;
    };
    struct OutLink : Link {
        std::string destination;
        bool sent = false;       // since the open
        uint64_t lastSent = 0;   // the number of its last message
    };
    // A send whose message has not been written to the port yet.
    struct InFlight {
        MidiHandle handle;
        MIDIHDR* header;
        uint64_t sequence;
    };

    // JACK's process thread, through JackClientEvents.
    static void OnInput(void* self, const uint8_t* data, size_t size);
    static void OnWritten(void* self);

    // The clients, opened again where the server refused them; false without.
    bool Clients();
    bool Usable();
    bool Gone() const { return m_in->Gone() || m_out->Gone(); }
    // Nothing may be asked of the server (see the class comment).
    bool GivenUp() const { return m_givenUp.load() || m_unanswered->load() > 0; }
    // Makes a request that waits on the server (see the class comment), once
    // its cycle moves within `cycleMs` (JackWatch::CycleMoves): its result, or
    // false when it was not made or not answered in time.
    bool Request(std::function<bool()> request, int64_t cycleMs);
    static constexpr int64_t kOpenCycleMs = JackWatch::kHoldMs;
    static constexpr int64_t kCloseCycleMs = JackWatch::kStallMs + JackWatch::kStallGraceMs;
    std::string NameAt(Direction direction, unsigned index);
    // Whether a port of another updater's clients is connected to `port` (an
    // input of another updater where `input`, else an output).
    bool OtherUpdaterOn(const std::string& port, bool input);
    // Until the server runs the connection of our port with `remote`; for an
    // input, also until our process callback has run in such a cycle.
    bool WaitConnectionRunning(bool input, const std::string& remote);
    // Service thread: marks the sends done whose messages have left.
    bool MarkWritten(std::unique_lock<platform::Mutex>& lock);
    // Hands what the process thread put in the input's ring on to the open
    // input (what came for an earlier one is dropped); the service's lock held,
    // which makes its holder the ring's one reader.
    bool DrainInput(std::unique_lock<platform::Mutex>& lock);

    JackService(ClientOpener open, Bounds bounds, bool onlyWhereAServerRuns);

    std::mutex m_clientMutex;  // the opening of the clients
    const ClientOpener m_opener;
    const Bounds m_bounds;
    const bool m_onlyWhereAServerRuns;  // libjack is not asked where no server runs
    std::unique_ptr<JackClientApi> m_in;   // the input port's client
    std::unique_ptr<JackClientApi> m_out;  // the output port's client; its cycle is watched
    std::unique_ptr<JackWatch> m_watch;
    std::atomic<bool> m_open{false};  // m_in, m_out and m_watch are there
    std::atomic<bool> m_givenUp{false};  // the clients' open outran its bound: given up for good
    // Requests that outran their bound and have not returned yet (RunBounded):
    // while there is one, the clients are given up.
    std::shared_ptr<std::atomic<int>> m_unanswered = std::make_shared<std::atomic<int>>(0);

    std::mutex m_namesMutex;
    std::vector<std::string> m_inNames;  // as the last count saw them
    std::vector<std::string> m_outNames;

    // Messages from the process thread (the ring's one writer) to the holder
    // of the service's lock (its one reader), each with the input generation
    // it came in.
    OutputRing m_inputRing{kInputRingBytes};
    std::atomic<uint32_t> m_inputGeneration{0};  // one more at each open and close of the input

    std::mutex m_inputMutex;  // the open input: DrainInput hands on under it
    MidiHandle m_inHandle = 0;
    std::atomic<MidiHandle> m_outHandle{0};  // until a close has undone the connection (CloseOutput)
    std::vector<InFlight> m_inFlight;  // under the service's lock
};

}  // namespace midi
