#include "midi/jack/jack_service.h"

#include <algorithm>
#include <optional>

#include "midi/jack/jack_access.h"
#include "midi/teardown.h"
#include "platform/clock.h"

namespace midi {

JackService::JackService() {
    (void)Clients();
    StartService([this](std::unique_lock<platform::Mutex>& lock) { return MarkWritten(lock); },
                 [this] {
                     // While a send waits for its cycle the thread looks each
                     // millisecond too, should a wake-up be missed.
                     return m_inFlight.empty() ? platform::Clock::RealDeadline(100)
                                               : platform::Clock::RealDeadline(1);
                 });
}

JackService::~JackService() {
    // Teardown (midi/teardown.h): every handle closed (Shutdown), then the
    // process callbacks cut off from the service, then the clients closed; on a
    // server that no longer answers the clients are given up instead.
    Shutdown();
    if (!m_open.load()) return;
    m_in->SetEvents(nullptr);
    m_out->SetEvents(nullptr);
    if (m_watch->Unresponsive()) {
        Abandon(m_in);
        Abandon(m_out);
        Abandon(m_watch);
    }
}

bool JackService::Clients() {
    if (m_open.load()) return true;
    std::lock_guard<std::mutex> lock(m_clientMutex);
    if (m_open.load()) return true;
    // libjack is not asked where no server runs: it would print complaints of its own.
    if (!JackServerSocketPresent()) return false;
    auto in = JackClient::Open(JackClientName(kInClientName), "in", "");
    auto out = in ? JackClient::Open(JackClientName(kOutClientName), "", "out") : nullptr;
    if (!out) return false;
    const JackClientEvents events{this, &JackService::OnInput, &JackService::OnWritten};
    in->SetEvents(&events);
    out->SetEvents(&events);
    m_watch = std::make_unique<JackWatch>(*out);
    m_in = std::move(in);
    m_out = std::move(out);
    m_open.store(true);
    return true;
}

bool JackService::Connected() { return Clients(); }

bool JackService::ServerUnresponsive() { return m_open.load() && m_watch->Unresponsive(); }

// A server whose cycle has stopped would keep a send (and any open or close)
// waiting for ever: nothing is asked of it then. Either client's shutdown
// notice tells that the server has gone.
bool JackService::Usable() {
    return Clients() && !m_in->Gone() && !m_watch->ServerGone() && !m_watch->Stopped();
}

// ---------------------------------------------------------------- port lists

unsigned JackService::CountPorts(Direction direction) {
    std::vector<std::string> names;
    if (Usable()) {
        // The updaters' own ports (ours, and other copies') are in no
        // updater's lists, as on the sequencer, where they are not exported:
        // whether another copy runs changes nothing in a list.
        names = m_out->Ports(direction == Direction::In);
        static const std::string ins = std::string(kInClientName) + " ";
        static const std::string outs = std::string(kOutClientName) + " ";
        std::erase_if(names, [](const std::string& name) { return name.rfind(ins, 0) == 0 || name.rfind(outs, 0) == 0; });
    }
    std::lock_guard<std::mutex> lock(m_namesMutex);
    std::vector<std::string>& kept = direction == Direction::In ? m_inNames : m_outNames;
    kept = std::move(names);
    return static_cast<unsigned>(kept.size());
}

std::string JackService::NameAt(Direction direction, unsigned index) {
    std::lock_guard<std::mutex> lock(m_namesMutex);
    const std::vector<std::string>& names = direction == Direction::In ? m_inNames : m_outNames;
    return index < names.size() ? names[index] : std::string();
}

bool JackService::PlaceOf(Direction direction, unsigned index, PortPlace* place) {
    const std::string name = NameAt(direction, index);
    if (name.empty()) return false;
    // A device's ports on JACK belong to its client (a bridge's client may hold several devices').
    place->unit = "jack:" + name.substr(0, name.find(':'));
    place->address = name;
    place->heldByUpdater = Usable() && OtherUpdaterOn(name, direction == Direction::In);
    return true;
}

bool JackService::OtherUpdaterOn(const std::string& port, bool input) {
    // Our clients' ports are "TRV Updater in PID:in" and "TRV Updater out PID:out".
    const std::string theirs = std::string(input ? kInClientName : kOutClientName) + " ";
    const std::string ours = (input ? m_in : m_out)->Name() + ":";
    for (const std::string& other : m_out->Connections(port)) {
        if (other.rfind(theirs, 0) == 0 && other.rfind(ours, 0) != 0) return true;
    }
    return false;
}

MidiResult JackService::PortName(Direction direction, unsigned index, std::string* name) {
    *name = NameAt(direction, index);
    return name->empty() ? MMSYSERR_BADDEVICEID : MMSYSERR_NOERROR;
}

// A JACK connection carries data only once the server runs a graph that holds
// it, a cycle or more after the connect has returned. An input's open returns
// only then, and an output's first send waits for it: a device that answers the
// first request within a cycle must find the input listening, and the request
// must reach it. The input's own process callback must also have run in such a
// cycle. An input the server never runs (its source is a client with no process
// callback, which can send nothing) fails its open at the bound.
bool JackService::WaitConnectionRunning(bool input, const std::string& remote) {
    const auto until = platform::Clock::RealDeadline(kConnectionRunningMs);
    std::optional<uint32_t> connectedCycle;
    for (;;) {
        if (!connectedCycle && (input ? *m_in : *m_out).ConnectionRunning(input, remote)) {
            connectedCycle = m_watch->CycleStart();  // a cycle whose graph holds the connection
        }
        if (connectedCycle && (!input || m_in->HasRunSince(*connectedCycle))) return true;
        // Not Usable(): its wait for a held-up server would run past this bound.
        if (platform::Clock::Now() >= until || m_watch->ServerGone() || m_in->Gone()) return false;
        platform::SleepRealMs(1);
    }
}

// ---------------------------------------------------------------- input

void JackService::OnInput(void* self, const uint8_t* data, size_t size) {
    auto* service = static_cast<JackService*>(self);
    std::lock_guard<std::mutex> lock(service->m_inputMutex);
    if (service->m_inHandle != 0) service->Arrived(service->m_inHandle, std::vector<uint8_t>(data, data + size));
}

MidiResult JackService::OpenInput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) {
    if (!Usable()) return MMSYSERR_ERROR;
    const std::string name = NameAt(Direction::In, index);
    if (name.empty() || !m_in->PortExists(name)) return MMSYSERR_BADDEVICEID;
    auto in = std::make_unique<InLink>();
    in->source = name;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        if (m_inHandle != 0) return MMSYSERR_ALLOCATED;  // the one input port is in use
        m_inHandle = handle;
    }
    // Whatever the port was left connected to (a close on a stalled server) goes first.
    (void)m_in->DisconnectInput();
    m_in->ResetInput();
    const auto undo = [this](MidiResult result) {
        (void)m_in->DisconnectInput();
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_inHandle = 0;
        return result;
    };
    if (!m_in->ConnectInput(name) || !WaitConnectionRunning(true, name)) return undo(MMSYSERR_BADDEVICEID);
    // One updater at a time on a device (see the class comment).
    if (OtherUpdaterOn(name, true)) return undo(MMSYSERR_ALLOCATED);
    *link = std::move(in);
    return MMSYSERR_NOERROR;
}

void JackService::CloseInput(MidiHandle, std::unique_ptr<Link> link) {
    (void)link;
    {
        // Once this is done, nothing more reaches the service for the handle.
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_inHandle = 0;
    }
    // A server that does not answer would hold the disconnection: the next
    // open undoes it instead.
    if (!ServerUnresponsive()) (void)m_in->DisconnectInput();
}

// ---------------------------------------------------------------- output

MidiResult JackService::OpenOutput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) {
    if (!Usable()) return MMSYSERR_ERROR;
    const std::string name = NameAt(Direction::Out, index);
    if (name.empty() || !m_out->PortExists(name)) return MMSYSERR_BADDEVICEID;
    auto out = std::make_unique<OutLink>();
    out->destination = name;
    MidiHandle none = 0;
    if (!m_outHandle.compare_exchange_strong(none, handle)) return MMSYSERR_ALLOCATED;  // the one output port
    // Nothing queued before goes to this port, nor to a port left connected.
    m_out->NewGeneration();
    (void)m_out->DisconnectOutput();
    if (!m_out->ConnectOutput(name)) {
        (void)m_out->DisconnectOutput();
        m_outHandle.store(0);
        return MMSYSERR_BADDEVICEID;
    }
    // One updater at a time on a device (see the class comment), looked at once
    // the server runs the connection, so that the other's look sees ours too.
    // Should that wait run out (a server held up), the open goes on as the first
    // send does: unlike an input's, an output's open never failed on it.
    if (WaitConnectionRunning(false, name) && OtherUpdaterOn(name, false)) {
        (void)m_out->DisconnectOutput();
        m_outHandle.store(0);
        return MMSYSERR_ALLOCATED;
    }
    *link = std::move(out);
    return MMSYSERR_NOERROR;
}

void JackService::CloseOutput(MidiHandle handle, std::unique_ptr<Link> link) {
    auto& out = static_cast<OutLink&>(*link);
    // A message leaves in a cycle of our own client and reaches the other end
    // in that cycle or the next; a close within them takes the connection away
    // before the device has read it. So the close waits (bounded) until the
    // last message has been written, then for the cycles that carry it.
    if (out.sent && !ServerUnresponsive()) {
        const auto until = platform::Clock::RealDeadline(kDeliverMs);
        while (m_out->Written() < out.lastSent && m_out->Dropped() != out.lastSent &&
               platform::Clock::Now() < until && !m_watch->ServerGone()) {
            m_watch->NoteCycle();
            platform::SleepRealMs(1);
        }
        (void)m_watch->WaitForCycles(m_out->WrittenCycle(), kCyclesToDeliver, kDeliverMs);
    }
    {
        std::lock_guard<platform::Mutex> lock(Lock());
        std::erase_if(m_inFlight, [handle](const InFlight& sent) { return sent.handle == handle; });
    }
    m_out->NewGeneration();  // what is still queued is never written
    // Asked again: a server that stopped during that wait is found stalled now.
    if (!ServerUnresponsive()) (void)m_out->DisconnectOutput();
    m_outHandle.store(0);
}

MidiResult JackService::Send(MidiHandle handle, Link& link, MIDIHDR* header) {
    if (!Usable()) return MMSYSERR_ERROR;
    if (header->dwBufferLength > kMaxMessageSize) return MMSYSERR_ERROR;
    auto& out = static_cast<OutLink&>(link);
    // JACK drops what is sent to a port that has gone (the device unplugged,
    // its program ended) without a word.
    if (!m_out->PortExists(out.destination)) return MMSYSERR_ERROR;
    // The next process cycle writes our port whether or not the graph the
    // server runs holds the connection yet: a message sent just after the open
    // would go nowhere. Should the wait run out, the message goes anyway, as it
    // would have without it.
    if (!out.sent) (void)WaitConnectionRunning(false, out.destination);
    uint64_t sequence = 0;
    if (!m_out->Queue(header->lpData, header->dwBufferLength, kRoomMs, &sequence)) return MMSYSERR_ERROR;
    {
        // Should the message have left already, the service thread marks it at its next look.
        std::lock_guard<platform::Mutex> lock(Lock());
        m_inFlight.push_back({handle, header, sequence});
    }
    out.sent = true;
    out.lastSent = sequence;
    Wake();
    return MMSYSERR_NOERROR;
}

void JackService::OnWritten(void* self) { static_cast<JackService*>(self)->Wake(); }

bool JackService::MarkWritten(std::unique_lock<platform::Mutex>&) {
    if (m_inFlight.empty()) return false;
    const uint64_t written = m_out->Written();
    const uint64_t dropped = m_out->Dropped();
    bool marked = false;
    std::erase_if(m_inFlight, [&](const InFlight& sent) {
        if (sent.sequence > written || sent.sequence == dropped) return false;  // not out yet, or never
        sent.header->dwFlags = sent.header->dwFlags.load() | MHDR_DONE;
        marked = true;
        return true;
    });
    return marked;
}

}  // namespace midi
