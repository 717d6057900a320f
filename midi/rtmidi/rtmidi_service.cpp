#include "midi/rtmidi/rtmidi_service.h"

#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#include "midi/jack/jack_input.h"
#include "midi/jack/jack_output.h"
#include "midi/rtmidi/abandon.h"
#include "midi/rtmidi/alsa_access.h"
#include "midi/rtmidi/alsa_names.h"
#include "midi/rtmidi/alsa_port_check.h"
#include "midi/rtmidi/claim_key.h"
#include "midi/rtmidi/jack_server_watch.h"
#include "platform/clock.h"

namespace midi {

namespace {

constexpr const char* kClientName = "TRV Updater";
// Far above any message of the device (RtMidi's JACK ports dropped 16380 bytes and more).
constexpr uint32_t kMaxMessageSize = 16000;
// How long an open waits for the JACK server to run the graph with the port's
// connection: the server switches graphs within its client time-out.
constexpr int64_t kConnectionRunningMs = 2000;
// A JACK output's last message before its close: the cycles it takes to reach
// the other end, and the longest wait for them (and, before them, for the
// output's own cycle to take the message).
constexpr int kCyclesToDeliver = 2;
constexpr int64_t kDeliverMs = 1000;
// How long a send waits for a cycle to make room in a JACK output's buffer.
constexpr int64_t kRoomMs = 1000;

// RtMidi reports warnings and errors through this callback, on the calling
// thread, instead of printing them; the layer reports by result codes only. A
// failed send (an ALSA client that has gone, say) comes only this way, after
// which RtMidi returns as if it had sent: the send reads the flag.
thread_local bool t_rtMidiError = false;
void RecordRtMidiError(RtMidiError::Type, const std::string&, void*) { t_rtMidiError = true; }

bool Compiled(RtMidi::Api api) {
    std::vector<RtMidi::Api> apis;
    RtMidi::getCompiledApi(apis);
    return std::find(apis.begin(), apis.end(), api) != apis.end();
}

template <typename Port>
std::unique_ptr<Port> MakePort(RtMidiService::Backend backend) {
    if (backend != RtMidiService::Backend::Alsa) return nullptr;  // JACK has ports of our own
    try {
        // The program's name, as the user's lists show it.
        auto port = std::make_unique<Port>(RtMidi::LINUX_ALSA, kClientName);
        port->setErrorCallback(&RecordRtMidiError, nullptr);
        return port;
    } catch (const RtMidiError&) {
        return nullptr;
    }
}

template <typename Port>
std::vector<std::string> PortNames(Port* port) {
    std::vector<std::string> names;
    if (port == nullptr) return names;
    try {
        const unsigned count = port->getPortCount();
        for (unsigned i = 0; i < count; ++i) names.push_back(port->getPortName(i));
    } catch (const RtMidiError&) {
        names.clear();
    }
    // Identical devices on the sequencer are told apart as the desktop platform does.
    if (port->getCurrentApi() == RtMidi::LINUX_ALSA) return NumberIdenticalClients(names);
    return names;
}

// Where the port of that name is now, or -1.
template <typename Port>
int FindPort(Port* port, const std::string& name) {
    const std::vector<std::string> names = PortNames(port);
    auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : static_cast<int>(it - names.begin());
}

}  // namespace

bool RtMidiService::AlsaSequencerPresent() {
    // Without the device node (no sound support in the kernel), or where this
    // user may not open it, ALSA cannot be opened; asking RtMidi anyway only
    // makes libasound print its complaint.
    return CheckSequencerAccess() == SequencerAccess::Open;
}

std::unique_ptr<RtMidiService> RtMidiService::Create() {
    // The ALSA sequencer, where it can be opened; RtMidi throws where it cannot.
    if (Compiled(RtMidi::LINUX_ALSA) && AlsaSequencerPresent()) {
        try {
            RtMidiIn probe(RtMidi::LINUX_ALSA, kClientName);
            (void)probe;
            return std::make_unique<RtMidiService>(Backend::Alsa);
        } catch (const RtMidiError&) {
        }
    }
    // Else a running JACK server (libjack is not asked where none runs: it would
    // print complaints of its own).
    if (JackServerSocketPresent()) {
        JackServerWatch watch;
        if (watch.Connected()) return std::make_unique<RtMidiService>(Backend::Jack);
    }
    return std::make_unique<RtMidiService>(Backend::None);
}

RtMidiService::RtMidiService(Backend backend)
    : m_backend(backend), m_closedOutputs(0) {
    JackServerWatch::SilenceLibraryMessages();
    if (m_backend == Backend::Jack) {
        m_watch = std::make_unique<JackServerWatch>();
        m_jackServer = JackServerIdentity();
    }
    if (m_backend == Backend::Alsa) {
        m_alsaPorts = std::make_unique<AlsaPortCheck>();
        m_inProbe = MakePort<RtMidiIn>(m_backend);
        m_outProbe = MakePort<RtMidiOut>(m_backend);
    }
    StartService();
}

RtMidiService::~RtMidiService() {
    Shutdown();
    if (ServerUnresponsive()) {
        // Every JACK client would wait on the server in its close: give them up,
        // so that the program ends.
        std::lock_guard<std::mutex> lock(m_idleJackMutex);
        for (auto& out : m_idleJackOutputs) Abandon(out);
        Abandon(m_watch);
    }
}

bool RtMidiService::ServerUnresponsive() { return m_watch && !m_watch->ServerGone() && m_watch->Stopped(); }

// A server whose cycle has stopped would keep a send (and any open or
// close) waiting for ever: nothing is asked of it then.
bool RtMidiService::Usable() const {
    return m_backend != Backend::None && !(m_watch && (m_watch->ServerGone() || m_watch->Stopped()));
}

// ---------------------------------------------------------------- port lists

unsigned RtMidiService::CountPorts(Direction direction) {
    std::lock_guard<std::mutex> lock(m_probeMutex);
    std::vector<std::string>& names = direction == Direction::In ? m_inNames : m_outNames;
    if (!Usable()) {
        names.clear();
    } else if (m_backend == Backend::Jack) {
        names = JackPortNames(direction);
    } else if (direction == Direction::In) {
        names = PortNames(m_inProbe.get());
    } else {
        names = PortNames(m_outProbe.get());
    }
    return static_cast<unsigned>(names.size());
}

// Every MIDI port that sends (for the input list) or receives (for the output
// list), in the server's order.
std::vector<std::string> RtMidiService::JackPortNames(Direction direction) const {
    return m_watch ? m_watch->MidiPorts(direction == Direction::In) : std::vector<std::string>();
}

std::string RtMidiService::NameAt(Direction direction, unsigned index) {
    std::lock_guard<std::mutex> lock(m_probeMutex);
    const std::vector<std::string>& names = direction == Direction::In ? m_inNames : m_outNames;
    return index < names.size() ? names[index] : std::string();
}

MidiResult RtMidiService::PortName(Direction direction, unsigned index, std::string* name) {
    *name = NameAt(direction, index);
    return name->empty() ? MMSYSERR_BADDEVICEID : MMSYSERR_NOERROR;
}

std::string RtMidiService::ClaimKey(const std::string& name) const {
    return m_backend == Backend::Alsa ? AlsaClaimKey(name) : JackClaimKey(m_jackServer, name);
}

std::string RtMidiService::OwnPortName(const char* direction) {
    // On JACK the open must find its own port again among every program's: the
    // name is unique to this process and open. On the sequencer the address does.
    if (m_backend != Backend::Jack) return direction;
    return std::string(direction) + "-" + std::to_string(getpid()) + "-" + std::to_string(++m_ownPorts);
}

// A JACK connection carries data only once the server runs a graph that holds
// it, a cycle or more after the connect has returned. An input's open returns
// only then, and an output's first send waits for it: a device that answers the
// first request within a cycle must find the input listening, and the request
// must reach it. An input's client must also have run its process callback in
// such a cycle: libjack runs a new client's first cycle without it, and when
// the server runs the client's activation and its connection from the same
// cycle (a loaded machine), what the device sends then is never read. An input
// the server never runs (its source is a client with no process callback, which
// can send nothing) fails its open at the bound.
bool RtMidiService::WaitConnectionRunning(const std::string& ownPort, const std::string& remote,
                                          const JackInput* input) {
    if (!m_watch) return true;
    const auto until = platform::Clock::RealDeadline(kConnectionRunningMs);
    std::string own;
    std::optional<uint32_t> connectedCycle;
    for (;;) {
        if (own.empty()) own = m_watch->FullPortName(ownPort);
        if (!connectedCycle && !own.empty() && m_watch->ConnectionRunning(own, remote)) {
            connectedCycle = m_watch->CycleStart();  // a cycle whose graph holds the connection
        }
        if (connectedCycle && (input == nullptr || input->HasRunSince(*connectedCycle))) return true;
        // Not Usable(): its wait for a held-up server would run past this bound.
        if (platform::Clock::Now() >= until || m_watch->ServerGone()) return false;
        platform::SleepRealMs(1);
    }
}

// ---------------------------------------------------------------- input

void RtMidiService::JackInputCallback(const uint8_t* data, size_t size, void* user) {
    auto* context = static_cast<InputContext*>(user);
    if (!context->ready.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> gate(context->gate);
    if (context->service != nullptr && size > 0) {
        context->service->Arrived(context->handle, std::vector<uint8_t>(data, data + size));
    }
}

MidiResult RtMidiService::OpenJackInput(const std::string& name, InLink& in) {
    if (!m_watch || !m_watch->PortExists(name)) return MMSYSERR_BADDEVICEID;
    const std::string own = OwnPortName("in");
    in.jack = JackInput::Open(JackClientName(kClientName), own, &RtMidiService::JackInputCallback, in.context.get());
    if (!in.jack) return MMSYSERR_ERROR;
    if (!in.jack->Connect(name) || !WaitConnectionRunning(own, name, in.jack.get())) {
        in.jack.reset();  // before its context
        return MMSYSERR_BADDEVICEID;
    }
    return MMSYSERR_NOERROR;
}

void RtMidiService::InputCallback(double, std::vector<unsigned char>* message, void* user) {
    auto* context = static_cast<InputContext*>(user);
    if (!context->ready.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> gate(context->gate);
    if (context->service != nullptr && message != nullptr && !message->empty()) {
        context->service->Arrived(context->handle, std::vector<uint8_t>(message->begin(), message->end()));
    }
}

MidiResult RtMidiService::OpenInput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) {
    if (!Usable()) return MMSYSERR_ERROR;
    const std::string name = NameAt(Direction::In, index);
    if (name.empty()) return MMSYSERR_BADDEVICEID;
    auto in = std::make_unique<InLink>();
    // One program at a time on a port, machine-wide.
    if (!in->claim.Take("in", ClaimKey(name))) return MMSYSERR_ALLOCATED;
    if (m_backend == Backend::Jack) {
        in->context = std::make_unique<InputContext>(this, handle);
        const MidiResult result = OpenJackInput(name, *in);
        if (result != MMSYSERR_NOERROR) return result;
        *link = std::move(in);
        return MMSYSERR_NOERROR;
    }
    in->midi = MakePort<RtMidiIn>(m_backend);
    if (!in->midi) return MMSYSERR_ERROR;
    in->context = std::make_unique<InputContext>(this, handle);
    bool opened = false;
    try {
        in->midi->ignoreTypes(false, true, true);  // SysEx in; timing and active sensing out
        in->midi->setCallback(&RtMidiService::InputCallback, in->context.get());
        const int current = FindPort(in->midi.get(), name);
        if (current >= 0) {
            const std::string own = OwnPortName("in");
            in->midi->openPort(static_cast<unsigned>(current), own);
            opened = in->midi->isPortOpen() && WaitConnectionRunning(own, name);
        }
    } catch (const RtMidiError&) {
        opened = false;
    }
    if (!opened) {
        in->midi.reset();  // before its context
        return MMSYSERR_BADDEVICEID;
    }
    *link = std::move(in);
    return MMSYSERR_NOERROR;
}

void RtMidiService::CloseInput(MidiHandle, std::unique_ptr<Link> link) {
    auto& in = static_cast<InLink&>(*link);
    // Closing the RtMidiIn ends its callbacks; only then does the context go. A
    // server that does not answer would hold the close: both are given up.
    if (ServerUnresponsive()) {
        {
            std::lock_guard<std::mutex> gate(in.context->gate);
            in.context->service = nullptr;
        }
        Abandon(in.midi);
        Abandon(in.jack);
        Abandon(in.context);
    }
    in.midi.reset();
    in.jack.reset();
    in.context.reset();
    // The claim goes with the link, after the port is closed.
}

// ---------------------------------------------------------------- output

// A closed JACK output stays a client of the server, disconnected, and the next
// open connects it again. While every open made a new client, a message sent
// just before the close was lost now and then on a loaded machine (2 of 9,000
// opens); with the clients kept, none of 24,000 was, and an open costs the
// server no new client.
MidiResult RtMidiService::OpenJackOutput(const std::string& name, OutLink& out) {
    if (!m_watch || !m_watch->PortExists(name)) return MMSYSERR_BADDEVICEID;
    {
        std::lock_guard<std::mutex> lock(m_idleJackMutex);
        if (!m_idleJackOutputs.empty()) {
            out.jack = std::move(m_idleJackOutputs.back());
            m_idleJackOutputs.pop_back();
        }
    }
    // A kept output that no longer connects (the server dropped its client
    // while it was idle) gives way to a new one.
    if (out.jack && !out.jack->Connect(name)) out.jack.reset();
    if (out.jack) {
        out.ownPort = out.jack->PortName();
        return MMSYSERR_NOERROR;
    }
    out.ownPort = OwnPortName("out");
    out.jack = JackOutput::Open(JackClientName(kClientName), out.ownPort);
    if (!out.jack) return MMSYSERR_ERROR;
    // The open does not wait for the connection to run, unlike an input's (that
    // wait once failed opens): the first send does.
    if (!out.jack->Connect(name)) {
        out.jack.reset();
        return MMSYSERR_BADDEVICEID;
    }
    return MMSYSERR_NOERROR;
}

MidiResult RtMidiService::OpenOutput(unsigned index, MidiHandle, std::unique_ptr<Link>* link) {
    if (!Usable()) return MMSYSERR_ERROR;
    const std::string name = NameAt(Direction::Out, index);
    if (name.empty()) return MMSYSERR_BADDEVICEID;
    auto out = std::make_unique<OutLink>();
    if (!out->claim.Take("out", ClaimKey(name))) return MMSYSERR_ALLOCATED;
    out->destination = name;
    if (m_backend == Backend::Jack) {
        const MidiResult result = OpenJackOutput(name, *out);
        if (result != MMSYSERR_NOERROR) return result;
        *link = std::move(out);
        return MMSYSERR_NOERROR;
    }
    // One closed before, where there is one.
    out->midi = m_closedOutputs.Reuse(&out->ownPort);
    if (!out->midi) out->midi = MakePort<RtMidiOut>(m_backend);
    if (out->ownPort.empty()) out->ownPort = OwnPortName("out");
    if (!out->midi) return MMSYSERR_ERROR;
    MidiResult result = MMSYSERR_NOERROR;
    try {
        const int current = FindPort(out->midi.get(), name);
        if (current < 0) {
            result = MMSYSERR_BADDEVICEID;
        } else {
            out->midi->openPort(static_cast<unsigned>(current), out->ownPort);
            if (!out->midi->isPortOpen()) result = MMSYSERR_BADDEVICEID;
        }
    } catch (const RtMidiError&) {
        result = MMSYSERR_ERROR;
    }
    if (result != MMSYSERR_NOERROR) {
        m_closedOutputs.Retire(std::move(out->midi), std::move(out->ownPort));
        return result;
    }
    *link = std::move(out);
    return MMSYSERR_NOERROR;
}

void RtMidiService::CloseOutput(MidiHandle, std::unique_ptr<Link> link) {
    auto& out = static_cast<OutLink&>(*link);
    // A JACK output hands a message to a ring buffer that the next process cycle
    // empties into the port; a close within that cycle (an end frame, then the
    // close) takes the port away before the message has left, and the device
    // never hears it. The first cycle that begins after the send carries
    // it out; once the next one begins, the receiver has read it.
    // The server's cycles are not enough on a loaded machine: a client whose
    // process thread did not get to run in time is left out of a cycle. So the
    // close first waits until this output's own cycle has written the message
    // to the port, then counts the cycles from there.
    if (m_watch && out.sent && !ServerUnresponsive()) {
        if (out.jack) {
            const auto until = platform::Clock::RealDeadline(kDeliverMs);
            while (out.jack->Pending() && platform::Clock::Now() < until && !m_watch->ServerGone()) {
                m_watch->NoteCycle();
                platform::SleepRealMs(1);
            }
            out.sentInCycle = m_watch->CycleStart();
        }
        (void)m_watch->WaitForCycles(out.sentInCycle, kCyclesToDeliver, kDeliverMs);
    }
    // Asked again: a server that stopped during that wait is found stalled now.
    if (ServerUnresponsive()) {
        Abandon(out.midi);  // closing it would wait on the server
        Abandon(out.jack);
    } else if (out.jack) {
        RetireJackOutput(std::move(out.jack));
    } else {
        m_closedOutputs.Retire(std::move(out.midi), std::move(out.ownPort));
    }
    out.claim.Release();  // only once the port is closed
}

void RtMidiService::RetireJackOutput(std::unique_ptr<JackOutput> out) {
    // A message still in its buffer would go to the next destination.
    constexpr size_t kKept = 4;
    if (out->Pending() || !out->DisconnectAll()) return;  // closed here
    std::lock_guard<std::mutex> lock(m_idleJackMutex);
    if (m_idleJackOutputs.size() < kKept) m_idleJackOutputs.push_back(std::move(out));
}

MidiResult RtMidiService::Send(MidiHandle, Link& link, MIDIHDR* header) {
    if (!Usable()) return MMSYSERR_ERROR;
    if (header->dwBufferLength > kMaxMessageSize) return MMSYSERR_ERROR;
    auto& out = static_cast<OutLink&>(link);
    // JACK and the ALSA sequencer drop what is sent to a port that has gone (the
    // device unplugged, its program ended) without a word.
    if (m_watch && !m_watch->PortExists(out.destination)) return MMSYSERR_ERROR;
    if (m_alsaPorts && !m_alsaPorts->Present(out.destination)) return MMSYSERR_ERROR;
    // On JACK the next process cycle empties the output's ring buffer into the port whether
    // or not the graph the server runs holds the connection yet: a message sent
    // just after the open would go nowhere. Should the wait run out, the
    // message goes anyway, as it would have without it.
    if (!out.sent) (void)WaitConnectionRunning(out.ownPort, out.destination);
    if (out.jack) {
        if (!out.jack->Send(header->lpData, header->dwBufferLength, kRoomMs)) return MMSYSERR_ERROR;
        out.sent = true;
        out.sentInCycle = m_watch->CycleStart();  // read after the send
        header->dwFlags = header->dwFlags.load() | MHDR_DONE;
        return MMSYSERR_NOERROR;
    }
    RtMidiOut& midi = *out.midi;
    t_rtMidiError = false;
    try {
        midi.sendMessage(header->lpData, header->dwBufferLength);  // copies the bytes
    } catch (const RtMidiError&) {
        return MMSYSERR_ERROR;
    }
    if (t_rtMidiError) return MMSYSERR_ERROR;
    out.sent = true;
    header->dwFlags = header->dwFlags.load() | MHDR_DONE;
    return MMSYSERR_NOERROR;
}

}  // namespace midi
