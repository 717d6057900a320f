#include "midi/jack/jack_service.h"

#include <algorithm>
#include <optional>

#include "midi/jack/bounded_request.h"
#include "midi/jack/jack_access.h"
#include "midi/teardown.h"
#include "platform/clock.h"

namespace midi {

JackService::JackService()
    : JackService(
          [](const std::string& name, const std::string& inPort, const std::string& outPort)
              -> std::unique_ptr<JackClientApi> { return JackClient::Open(name, inPort, outPort); },
          Bounds{}, true) {}

JackService::JackService(ClientOpener open, Bounds bounds) : JackService(std::move(open), bounds, false) {}

JackService::JackService(ClientOpener open, Bounds bounds, bool onlyWhereAServerRuns)
    : m_opener(std::move(open)), m_bounds(bounds), m_onlyWhereAServerRuns(onlyWhereAServerRuns) {
    (void)Clients();
    StartService(
        [this](std::unique_lock<platform::Mutex>& lock) {
            const bool drained = DrainInput(lock);
            return MarkWritten(lock) || drained;
        },
                 [this] {
                     // While a send waits for its cycle the thread looks each
                     // millisecond too, should a wake-up be missed.
                     return m_inFlight.empty() ? platform::Clock::RealDeadline(100)
                                               : platform::Clock::RealDeadline(1);
                 });
}

JackService::~JackService() {
    // Teardown (midi/teardown.h): every handle closed (Shutdown), then the
    // process callbacks cut off from the service, then the clients closed,
    // bounded; on a server that does not answer the clients are given up instead.
    Shutdown();
    if (!m_open.load()) return;
    m_in->SetEvents(nullptr);
    m_out->SetEvents(nullptr);
    // A server that has gone answers at once (its socket is closed).
    if (!GivenUp() && (Gone() || m_watch->CycleMoves(kCloseCycleMs))) {
        JackClientApi* in = m_in.get();
        JackClientApi* out = m_out.get();
        const bool closed = RunBounded(
                                [in, out] {
                                    in->Close();
                                    out->Close();
                                    return true;
                                },
                                m_bounds.requestMs)
                                .has_value();
        if (closed) return;  // freed with the members
    }
    Abandon(m_in);
    Abandon(m_out);
}

bool JackService::Clients() {
    if (GivenUp()) return false;
    if (m_open.load()) return true;
    std::lock_guard<std::mutex> lock(m_clientMutex);
    if (m_givenUp.load()) return false;
    if (m_open.load()) return true;
    // libjack is not asked where no server runs: it would print complaints of its own.
    if (m_onlyWhereAServerRuns && !JackServerSocketPresent()) return false;
    // Opened on a thread of the request's own, with what it opens: should the
    // server not answer in time, they are left to that thread.
    struct Opened {
        std::unique_ptr<JackClientApi> in;
        std::unique_ptr<JackClientApi> out;
    };
    auto opened = std::make_shared<Opened>();
    const std::optional<bool> answered = RunBounded(
        [opened, open = m_opener] {
            opened->in = open(JackClientName(kInClientName), "in", "");
            if (opened->in) opened->out = open(JackClientName(kOutClientName), "", "out");
            return opened->out != nullptr;
        },
        m_bounds.openMs);
    if (!answered) {
        // libjack waits on the server, holding the lock that every client's
        // open and close of this process takes: none is asked again.
        m_givenUp.store(true);
        return false;
    }
    if (!*answered) return false;
    const JackClientEvents events{this, &JackService::OnInput, &JackService::OnWritten};
    opened->in->SetEvents(&events);
    opened->out->SetEvents(&events);
    m_watch = std::make_unique<JackWatch>(*opened->out);
    m_in = std::move(opened->in);
    m_out = std::move(opened->out);
    m_open.store(true);
    return true;
}

bool JackService::Connected() { return Clients(); }

// A server whose cycle has stopped would keep a send waiting for ever: nothing
// is sent (or listed) then. Either client's shutdown notice tells that the
// server has gone.
bool JackService::Usable() { return Clients() && !Gone() && !m_watch->Stopped(); }

bool JackService::Request(std::function<bool()> request, int64_t cycleMs) {
    if (GivenUp() || Gone() || !m_watch->CycleMoves(cycleMs)) return false;
    // Should it outrun its bound, m_unanswered counts it until it returns.
    return RunBounded(std::move(request), m_bounds.requestMs, m_unanswered).value_or(false);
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

// JACK's process thread: no allocation here. A message that finds the ring
// full (the service thread far behind) is lost, as a flood beyond the input
// limits is.
void JackService::OnInput(void* self, const uint8_t* data, size_t size) {
    auto* service = static_cast<JackService*>(self);
    const uint32_t generation = service->m_inputGeneration.load(std::memory_order_acquire);
    if (!service->m_inputRing.Push(data, size, generation, 0)) return;
    // Taken once, empty, so that the wake-up cannot fall between the service
    // thread's look at the ring and its wait.
    { std::lock_guard<platform::Mutex> lock(service->Lock()); }
    service->Wake();
}

bool JackService::DrainInput(std::unique_lock<platform::Mutex>&) {
    OutputRing::Header header;
    bool drained = false;
    while (m_inputRing.Peek(&header)) {
        std::vector<uint8_t> message(header.size);
        m_inputRing.CopyOut(header, message.data());
        m_inputRing.Pop(header);
        std::lock_guard<std::mutex> lock(m_inputMutex);
        if (m_inHandle != 0 && header.generation == m_inputGeneration.load(std::memory_order_relaxed)) {
            ArrivedLocked(m_inHandle, std::move(message));
        }
        drained = true;
    }
    return drained;
}

uint64_t JackService::InPendingCount(MidiHandle handle) {
    {
        // What came meanwhile is counted by the next count (one too few now, never one too many).
        std::unique_lock<platform::Mutex> lock(Lock());
        if (DrainInput(lock)) {
            lock.unlock();
            Wake();  // the buffers may take it now
        }
    }
    return EmulatedService::InPendingCount(handle);
}

MidiResult JackService::OpenInput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) {
    // Not Usable(): an open waits out a server's hold (its requests do).
    if (!Clients() || Gone()) return MMSYSERR_ERROR;
    const std::string name = NameAt(Direction::In, index);
    if (name.empty() || !m_in->PortExists(name)) return MMSYSERR_BADDEVICEID;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        if (m_inHandle != 0) return MMSYSERR_ALLOCATED;  // the one input port is in use
    }
    // Whatever the port was left connected to (a close on a stalled server) goes first.
    JackClientApi* client = m_in.get();
    if (!Request([client] { return client->DisconnectInput(); }, kOpenCycleMs) && !Gone()) return MMSYSERR_ERROR;
    auto in = std::make_unique<InLink>();
    in->source = name;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        if (m_inHandle != 0) return MMSYSERR_ALLOCATED;
        m_inHandle = handle;
        m_inputGeneration.fetch_add(1, std::memory_order_release);  // nothing from before goes to it
    }
    m_in->ResetInput();
    const auto undo = [this, client](MidiResult result) {
        {
            std::lock_guard<std::mutex> lock(m_inputMutex);
            m_inHandle = 0;
        }
        (void)Request([client] { return client->DisconnectInput(); }, kOpenCycleMs);
        return result;
    };
    if (!Request([client, name] { return client->ConnectInput(name); }, kOpenCycleMs) ||
        !WaitConnectionRunning(true, name)) {
        return undo(MMSYSERR_BADDEVICEID);
    }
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
        m_inputGeneration.fetch_add(1, std::memory_order_release);
    }
    // A server that does not answer would hold the disconnection: the next
    // open undoes it instead.
    JackClientApi* client = m_in.get();
    (void)Request([client] { return client->DisconnectInput(); }, kCloseCycleMs);
}

// ---------------------------------------------------------------- output

MidiResult JackService::OpenOutput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) {
    if (!Clients() || Gone()) return MMSYSERR_ERROR;  // see OpenInput
    const std::string name = NameAt(Direction::Out, index);
    if (name.empty() || !m_out->PortExists(name)) return MMSYSERR_BADDEVICEID;
    if (m_outHandle.load() != 0) return MMSYSERR_ALLOCATED;  // the one output port
    // Whatever the port was left connected to (a close on a stalled server) goes first.
    JackClientApi* client = m_out.get();
    if (!Request([client] { return client->DisconnectOutput(); }, kOpenCycleMs) && !Gone()) return MMSYSERR_ERROR;
    auto out = std::make_unique<OutLink>();
    out->destination = name;
    MidiHandle none = 0;
    if (!m_outHandle.compare_exchange_strong(none, handle)) return MMSYSERR_ALLOCATED;
    // Nothing queued before goes to this port.
    m_out->NewGeneration();
    // The open does not wait for the connection to run, unlike an input's (that
    // wait once failed opens): the first send does.
    if (!Request([client, name] { return client->ConnectOutput(name); }, kOpenCycleMs)) {
        (void)Request([client] { return client->DisconnectOutput(); }, kOpenCycleMs);
        m_outHandle.store(0);
        return MMSYSERR_BADDEVICEID;
    }
    // One updater at a time on a device (see the class comment), looked at once
    // the server runs the connection, so that the other's look sees ours too.
    // Should that wait run out (a server held up), the open goes on as the first
    // send does: unlike an input's, an output's open never failed on it.
    if (WaitConnectionRunning(false, name) && OtherUpdaterOn(name, false)) {
        (void)Request([client] { return client->DisconnectOutput(); }, kOpenCycleMs);
        m_outHandle.store(0);
        return MMSYSERR_ALLOCATED;
    }
    *link = std::move(out);
    return MMSYSERR_NOERROR;
}

// The gap between the flag and the close: the port layer has already dropped
// the handle (EmulatedService::OutClose), so no send can reach this port any
// more, but the one output port stays taken (m_outHandle) until the connection
// is undone at the end: through the bounded waits below, at most some 15 s on
// a server that stalls (two of kCloseCycleMs, two of kDeliverMs, kRequestMs). An open made meanwhile (another port object of this
// process) is refused as allocated, never connected beside the closing one;
// and the connection still stands, so another updater's open sees it and
// backs off.
void JackService::CloseOutput(MidiHandle handle, std::unique_ptr<Link> link) {
    auto& out = static_cast<OutLink&>(*link);
    // A message leaves in a cycle of our own client and reaches the other end
    // in that cycle or the next; a close within them takes the connection away
    // before the device has read it. So the close waits (bounded) until the
    // last message has been written, then for the cycles that carry it.
    if (out.sent && !GivenUp() && !Gone() && m_watch->CycleMoves(kCloseCycleMs)) {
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
    // A server that stopped during that wait is found so here: the next open
    // undoes the connection instead.
    JackClientApi* client = m_out.get();
    (void)Request([client] { return client->DisconnectOutput(); }, kCloseCycleMs);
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
