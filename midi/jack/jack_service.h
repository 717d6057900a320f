#pragma once
#include <atomic>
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
// joins and copies it and wakes the service thread. A send is done once the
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

    JackService();
    ~JackService() override;

    // Whether the service has its clients on a server.
    bool Connected();
    // A server that is there but whose cycle has stopped.
    bool ServerUnresponsive();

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
    std::string NameAt(Direction direction, unsigned index);
    // Whether a port of another updater's clients is connected to `port` (an
    // input of another updater where `input`, else an output).
    bool OtherUpdaterOn(const std::string& port, bool input);
    // Until the server runs the connection of our port with `remote`; for an
    // input, also until our process callback has run in such a cycle.
    bool WaitConnectionRunning(bool input, const std::string& remote);
    // Service thread: marks the sends done whose messages have left.
    bool MarkWritten(std::unique_lock<platform::Mutex>& lock);

    std::mutex m_clientMutex;  // the opening of the clients
    std::unique_ptr<JackClient> m_in;   // the input port's client
    std::unique_ptr<JackClient> m_out;  // the output port's client; its cycle is watched
    std::unique_ptr<JackWatch> m_watch;
    std::atomic<bool> m_open{false};  // m_in, m_out and m_watch are there

    std::mutex m_namesMutex;
    std::vector<std::string> m_inNames;  // as the last count saw them
    std::vector<std::string> m_outNames;

    std::mutex m_inputMutex;  // the open input: OnInput hands on under it
    MidiHandle m_inHandle = 0;
    std::atomic<MidiHandle> m_outHandle{0};
    std::vector<InFlight> m_inFlight;  // under the service's lock
};

}  // namespace midi
