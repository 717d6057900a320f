#include "midi/rtmidi/rtmidi_service.h"

#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "midi/rtmidi/abandon.h"
#include "midi/rtmidi/jack_server_watch.h"

namespace midi {

namespace {

constexpr const char* kClientName = "TRV Updater";
// RtMidi's JACK backend silently drops messages of 16380 bytes or more.
constexpr uint32_t kMaxMessageSize = 16000;

RtMidi::Api ApiOf(RtMidiService::Backend backend) {
    return backend == RtMidiService::Backend::Alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
}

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
    if (backend == RtMidiService::Backend::None) return nullptr;
    try {
        auto port = std::make_unique<Port>(ApiOf(backend), kClientName);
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

void RtMidiService::InputCallback(double, std::vector<unsigned char>* message, void* user) {
    auto* context = static_cast<InputContext*>(user);
    if (message != nullptr && !message->empty()) context->service->OnInput(context->handle, *message);
}

bool RtMidiService::AlsaSequencerPresent() {
    // Without the device node (no sound support in the kernel) ALSA cannot be
    // opened; asking RtMidi anyway only makes libasound print its complaint.
    return access("/dev/snd/seq", R_OK | W_OK) == 0;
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
    // Else a running JACK server.
    if (Compiled(RtMidi::UNIX_JACK)) {
        JackServerWatch watch;
        if (watch.Connected()) return std::make_unique<RtMidiService>(Backend::Jack);
    }
    return std::make_unique<RtMidiService>(Backend::None);
}

RtMidiService::RtMidiService(Backend backend)
    : m_backend(backend), m_closedOutputs(backend == Backend::Jack ? ClosedOutputs::kJackGraceMs : 0) {
    JackServerWatch::SilenceLibraryMessages();
    if (m_backend == Backend::Jack) m_watch = std::make_unique<JackServerWatch>();
    m_inProbe = MakePort<RtMidiIn>(m_backend);
    m_outProbe = MakePort<RtMidiOut>(m_backend);
    m_thread = std::thread([this] { ServiceLoop(); });
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serviceThreadId = m_thread.get_id();
}

RtMidiService::~RtMidiService() {
    // Ports first (their callbacks end with them), then the service thread.
    std::vector<MidiHandle> open;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [handle, in] : m_inHandles) open.push_back(handle);
    }
    for (MidiHandle handle : open) {
        InReset(handle);
        InClose(handle);
    }
    std::vector<std::unique_ptr<RtMidiOut>> outs;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [handle, out] : m_outHandles) outs.push_back(std::move(out.midi));
        m_outHandles.clear();
        m_quit = true;
    }
    const bool unresponsive = ServerUnresponsive();
    for (auto& out : outs) {
        if (unresponsive) {
            Abandon(out);
        } else {
            m_closedOutputs.Retire(std::move(out));
        }
    }
    m_wake.notify_all();
    m_thread.join();
    if (unresponsive) {
        // Every JACK client would wait on the server in its close: give them up,
        // so that the program ends.
        m_closedOutputs.Abandon();
        Abandon(m_inProbe);
        Abandon(m_outProbe);
        Abandon(m_watch);
    }
}

bool RtMidiService::ServerUnresponsive() { return m_watch && !m_watch->ServerGone() && m_watch->Stalled(); }

// A server whose cycle has stopped would keep RtMidi's send (and any open or
// close) waiting for ever: nothing is asked of it then.
bool RtMidiService::Usable() const {
    return m_backend != Backend::None && !(m_watch && (m_watch->ServerGone() || m_watch->Stalled()));
}

// ---------------------------------------------------------------- port lists

unsigned RtMidiService::InGetNumDevs() {
    std::lock_guard<std::mutex> lock(m_probeMutex);
    m_inNames = Usable() ? PortNames(m_inProbe.get()) : std::vector<std::string>{};
    return static_cast<unsigned>(m_inNames.size());
}

unsigned RtMidiService::OutGetNumDevs() {
    std::lock_guard<std::mutex> lock(m_probeMutex);
    m_outNames = Usable() ? PortNames(m_outProbe.get()) : std::vector<std::string>{};
    return static_cast<unsigned>(m_outNames.size());
}

namespace {
MidiResult CopyCaps(const std::vector<std::string>& names, unsigned index, MidiCaps* caps) {
    if (index >= names.size()) return MMSYSERR_BADDEVICEID;
    std::memset(caps->szPname, 0, sizeof caps->szPname);
    std::memcpy(caps->szPname, names[index].data(), std::min(names[index].size(), sizeof caps->szPname - 1));
    return MMSYSERR_NOERROR;
}
}  // namespace

MidiResult RtMidiService::InGetDevCaps(unsigned index, MidiCaps* caps) {
    std::lock_guard<std::mutex> lock(m_probeMutex);
    return CopyCaps(m_inNames, index, caps);
}

MidiResult RtMidiService::OutGetDevCaps(unsigned index, MidiCaps* caps) {
    std::lock_guard<std::mutex> lock(m_probeMutex);
    return CopyCaps(m_outNames, index, caps);
}

// ---------------------------------------------------------------- input

MidiResult RtMidiService::InOpen(MidiHandle* handle, unsigned index, MidiInProc callback, uintptr_t instance) {
    if (!Usable() || callback == nullptr) return MMSYSERR_ERROR;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_probeMutex);
        if (index >= m_inNames.size()) return MMSYSERR_BADDEVICEID;
        name = m_inNames[index];
    }
    // One program at a time on a port, machine-wide.
    PortClaim claim;
    if (!claim.Take("in", name)) return MMSYSERR_ALLOCATED;
    std::unique_ptr<RtMidiIn> midi = MakePort<RtMidiIn>(m_backend);
    if (!midi) return MMSYSERR_ERROR;

    MidiHandle h;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        h = m_nextHandle++;
        m_inHandles.emplace(h, InHandle{nullptr, InputDelivery(callback, instance), nullptr, std::move(claim)});
    }
    auto context = std::make_unique<InputContext>(InputContext{this, h});
    bool opened = false;
    try {
        midi->ignoreTypes(false, true, true);  // SysEx in; timing and active sensing out
        midi->setCallback(&RtMidiService::InputCallback, context.get());
        const int current = FindPort(midi.get(), name);
        if (current >= 0) {
            midi->openPort(static_cast<unsigned>(current), "in");
            opened = midi->isPortOpen();
        }
    } catch (const RtMidiError&) {
        opened = false;
    }
    if (!opened) {
        midi.reset();  // before its context
        std::lock_guard<std::mutex> lock(m_mutex);
        m_inHandles.erase(h);
        return MMSYSERR_BADDEVICEID;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        InHandle& in = m_inHandles.at(h);
        in.midi = std::move(midi);
        in.context = std::move(context);
    }
    *handle = h;
    return MMSYSERR_NOERROR;
}

void RtMidiService::OnInput(MidiHandle handle, const std::vector<unsigned char>& message) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_inHandles.find(handle);
        if (it == m_inHandles.end()) return;
        it->second.delivery.Push(std::vector<uint8_t>(message.begin(), message.end()));
    }
    m_wake.notify_all();
}

MidiResult RtMidiService::InReset(MidiHandle handle) {
    std::deque<MIDIHDR*> returned;
    const InputDelivery* delivery = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        auto it = m_inHandles.find(handle);
        if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
        WaitNoCallback(lock, handle);
        returned = it->second.delivery.Reset();
        delivery = &it->second.delivery;
    }
    delivery->GiveBack(handle, returned);  // outside the lock: the callback may call us
    return MMSYSERR_NOERROR;
}

MidiResult RtMidiService::InPrepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    return InputDelivery::Prepare(header);
}

MidiResult RtMidiService::InAddBuffer(MidiHandle handle, MIDIHDR* header) {
    MidiResult result;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_inHandles.find(handle);
        if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
        result = it->second.delivery.AddBuffer(header);
    }
    m_wake.notify_all();
    return result;
}

MidiResult RtMidiService::InStart(MidiHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_inHandles.find(handle);
    if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
    it->second.delivery.Start();
    return MMSYSERR_NOERROR;
}

MidiResult RtMidiService::InStop(MidiHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_inHandles.find(handle);
    if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
    it->second.delivery.Stop();
    return MMSYSERR_NOERROR;
}

MidiResult RtMidiService::InUnprepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_inHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    return InputDelivery::Unprepare(header);
}

MidiResult RtMidiService::InClose(MidiHandle handle) {
    std::unique_ptr<RtMidiIn> midi;
    std::unique_ptr<InputContext> context;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_inHandles.find(handle);
        if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
        if (it->second.delivery.HasBuffers()) return MIDIERR_STILLPLAYING;
        it->second.delivery.Stop();
        it->second.delivery.DropPending();
        midi = std::move(it->second.midi);
        context = std::move(it->second.context);
    }
    // Without the lock: RtMidi's thread may be in our callback, which takes it.
    // Closing the RtMidiIn ends its callbacks; only then does the context go. A
    // server that does not answer would hold the close: both are given up.
    if (ServerUnresponsive()) {
        Abandon(midi);
        Abandon(context);
    }
    midi.reset();
    context.reset();
    std::unique_lock<std::mutex> lock(m_mutex);
    WaitNoCallback(lock, handle);
    m_inHandles.erase(handle);
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------- output

MidiResult RtMidiService::OutOpen(MidiHandle* handle, unsigned index) {
    if (!Usable()) return MMSYSERR_ERROR;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(m_probeMutex);
        if (index >= m_outNames.size()) return MMSYSERR_BADDEVICEID;
        name = m_outNames[index];
    }
    PortClaim claim;
    if (!claim.Take("out", name)) return MMSYSERR_ALLOCATED;
    std::unique_ptr<RtMidiOut> midi = m_closedOutputs.Reuse();
    if (!midi) midi = MakePort<RtMidiOut>(m_backend);
    if (!midi) return MMSYSERR_ERROR;
    MidiResult result = MMSYSERR_NOERROR;
    try {
        const int current = FindPort(midi.get(), name);
        if (current < 0) {
            result = MMSYSERR_BADDEVICEID;
        } else {
            midi->openPort(static_cast<unsigned>(current), "out");
            if (!midi->isPortOpen()) result = MMSYSERR_BADDEVICEID;
        }
    } catch (const RtMidiError&) {
        result = MMSYSERR_ERROR;
    }
    if (result != MMSYSERR_NOERROR) {
        m_closedOutputs.Retire(std::move(midi));
        return result;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const MidiHandle h = m_nextHandle++;
    m_outHandles.emplace(h, OutHandle{std::move(midi), std::move(claim)});
    *handle = h;
    return MMSYSERR_NOERROR;
}

MidiResult RtMidiService::OutClose(MidiHandle handle) {
    std::unique_ptr<RtMidiOut> midi;
    PortClaim claim;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_outHandles.find(handle);
        if (it == m_outHandles.end()) return MMSYSERR_INVALHANDLE;
        midi = std::move(it->second.midi);
        claim = std::move(it->second.claim);
        m_outHandles.erase(it);
    }
    if (ServerUnresponsive()) {
        Abandon(midi);  // closing it would wait on the server
    } else {
        m_closedOutputs.Retire(std::move(midi));
    }
    claim.Release();  // only once the port is closed
    return MMSYSERR_NOERROR;
}

MidiResult RtMidiService::OutPrepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_outHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    header->dwFlags = (header->dwFlags.load() & ~MHDR_DONE) | MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MidiResult RtMidiService::OutLongMsg(MidiHandle handle, MIDIHDR* header) {
    if (!Usable()) return MMSYSERR_ERROR;
    if ((header->dwFlags.load() & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
    if (header->dwBufferLength == 0 || header->dwBufferLength > kMaxMessageSize) return MMSYSERR_ERROR;
    // Only the thread that owns the handle sends on it (the port's send lock).
    RtMidiOut* midi = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_outHandles.find(handle);
        if (it == m_outHandles.end()) return MMSYSERR_INVALHANDLE;
        midi = it->second.midi.get();
    }
    t_rtMidiError = false;
    try {
        midi->sendMessage(header->lpData, header->dwBufferLength);  // copies the bytes
    } catch (const RtMidiError&) {
        return MMSYSERR_ERROR;
    }
    if (t_rtMidiError) return MMSYSERR_ERROR;
    header->dwFlags = header->dwFlags.load() | MHDR_DONE;
    return MMSYSERR_NOERROR;
}

MidiResult RtMidiService::OutUnprepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_outHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    header->dwFlags = header->dwFlags.load() & ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------- service thread

void RtMidiService::WaitNoCallback(std::unique_lock<std::mutex>& lock, MidiHandle handle) {
    if (std::this_thread::get_id() == m_serviceThreadId) return;
    m_progress.wait(lock, [&] { return m_activeHandle != handle; });
}

void RtMidiService::ServiceLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_quit) {
        const bool delivered = DeliverNext(m_inHandles, lock, m_activeHandle);
        m_progress.notify_all();
        if (!delivered) m_wake.wait_for(lock, std::chrono::milliseconds(100));
    }
}

}  // namespace midi
