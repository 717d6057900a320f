#include "midi/jack/jack_client.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <cerrno>

#include "platform/clock.h"

namespace midi {

namespace {

void Quiet(const char*) {}

// Copies an event out of the port's buffer. The client that wrote it hands the
// buffer on through JACK's own wake-ups in shared memory, which ThreadSanitizer
// cannot see: where that client is in this process (tests), the copy would be
// reported as a race. The copy is the one place that reads the buffer, and it
// is not instrumented; nor is it turned into a call to memcpy, which would be.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((no_sanitize("thread"), optimize("no-tree-loop-distribute-patterns")))
#else
__attribute__((no_sanitize("thread")))
#endif
void CopyEvent(uint8_t* to, const uint8_t* from, size_t size) {  // also into the output port's buffer
    for (size_t i = 0; i < size; ++i) to[i] = from[i];
}

}  // namespace

std::string JackClientName(const char* base) { return std::string(base) + " " + std::to_string(getpid()); }

void SilenceJackMessages() {
    jack_set_error_function(&Quiet);
    jack_set_info_function(&Quiet);
}

std::unique_ptr<JackClient> JackClient::Open(const std::string& clientName, const std::string& inPort,
                                             const std::string& outPort) {
    SilenceJackMessages();
    std::unique_ptr<JackClient> client(new JackClient);
    // What the process callback uses, allocated here: it never allocates.
    if (!inPort.empty()) {
        client->m_joiner = std::make_unique<SysExJoiner>();
        client->m_event.resize(SysExJoiner::kMaxSysExBytes);
    }
    if (!outPort.empty()) client->m_ring = std::make_unique<OutputRing>(kRingBytes);
    client->m_client = jack_client_open(clientName.c_str(), JackNoStartServer, nullptr);
    if (client->m_client == nullptr) return nullptr;
    jack_client_t* c = client->m_client;
    if (!inPort.empty()) {
        client->m_in = jack_port_register(c, inPort.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        if (client->m_in == nullptr) return nullptr;
    }
    if (!outPort.empty()) {
        client->m_out = jack_port_register(c, outPort.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (client->m_out == nullptr) return nullptr;
    }
    jack_on_shutdown(c, &JackClient::OnShutdown, client.get());
    if (jack_set_process_callback(c, &JackClient::Process, client.get()) != 0) return nullptr;
    if (jack_activate(c) != 0) return nullptr;
    return client;
}

JackClient::~JackClient() { Close(); }

void JackClient::Close() {
    if (m_client == nullptr) return;
    jack_deactivate(m_client);
    jack_client_close(m_client);
    m_client = nullptr;
}

void JackClient::OnShutdown(void* self) { static_cast<JackClient*>(self)->m_gone = true; }

void JackClient::SetEvents(const JackClientEvents* events) {
    std::lock_guard<std::mutex> lock(m_eventsMutex);
    m_events = events != nullptr ? *events : JackClientEvents{};
}

std::string JackClient::InPortName() const { return m_in != nullptr ? jack_port_name(m_in) : std::string(); }
std::string JackClient::OutPortName() const { return m_out != nullptr ? jack_port_name(m_out) : std::string(); }
std::string JackClient::Name() const { return jack_get_client_name(m_client); }

std::vector<std::string> JackClient::Ports(bool sending) const {
    std::vector<std::string> names;
    // Every port: a pattern would be a regular expression, and names hold brackets.
    const char** ports =
        jack_get_ports(m_client, nullptr, JACK_DEFAULT_MIDI_TYPE, sending ? JackPortIsOutput : JackPortIsInput);
    if (ports == nullptr) return names;
    for (const char** port = ports; *port != nullptr; ++port) {
        const jack_port_t* found = jack_port_by_name(m_client, *port);
        if (found != nullptr && jack_port_is_mine(m_client, found)) continue;  // our own
        names.emplace_back(*port);
    }
    jack_free(ports);
    return names;
}

bool JackClient::PortExists(const std::string& name) const { return jack_port_by_name(m_client, name.c_str()) != nullptr; }

bool JackClient::ConnectionRunning(bool input, const std::string& remote) const {
    // Read from the graph that the server's cycle runs, not the one it will switch to.
    const jack_port_t* port = input ? m_in : m_out;
    return port != nullptr && jack_port_connected_to(port, remote.c_str()) > 0;
}

std::vector<std::string> JackClient::Connections(const std::string& name) const {
    std::vector<std::string> names;
    const jack_port_t* port = jack_port_by_name(m_client, name.c_str());
    if (port == nullptr) return names;
    const char** connected = jack_port_get_all_connections(m_client, port);
    if (connected == nullptr) return names;
    for (const char** other = connected; *other != nullptr; ++other) names.emplace_back(*other);
    jack_free(connected);
    return names;
}

bool JackClient::ConnectInput(const std::string& source) {
    if (m_in == nullptr) return false;
    const int result = jack_connect(m_client, source.c_str(), jack_port_name(m_in));
    return result == 0 || result == EEXIST;
}

bool JackClient::ConnectOutput(const std::string& destination) {
    if (m_out == nullptr) return false;
    const int result = jack_connect(m_client, jack_port_name(m_out), destination.c_str());
    return result == 0 || result == EEXIST;
}

bool JackClient::DisconnectInput() { return m_in != nullptr && jack_port_disconnect(m_client, m_in) == 0; }
bool JackClient::DisconnectOutput() { return m_out != nullptr && jack_port_disconnect(m_client, m_out) == 0; }

bool JackClient::HasRunSince(uint32_t cycle) const {
    if (!m_ran.load(std::memory_order_acquire)) return false;
    // Frame counts wrap: compared as a distance.
    return static_cast<int32_t>(m_lastCycle.load(std::memory_order_relaxed) - cycle) >= 0;
}

uint32_t JackClient::CycleStart() const { return jack_last_frame_time(m_client); }

int64_t JackClient::SinceLastRunMs() const {
    if (Runs() == 0) return -1;
    const int64_t now = std::chrono::nanoseconds(platform::Clock::Now().time_since_epoch()).count();
    const int64_t ran = m_lastRunAt.load(std::memory_order_relaxed);
    return now > ran ? (now - ran) / 1000000 : 0;
}

uint32_t JackClient::BufferFrames() const { return jack_get_buffer_size(m_client); }

bool JackClient::Queue(const uint8_t* data, size_t size, int64_t roomMs, uint64_t* sequence) {
    std::lock_guard<std::mutex> lock(m_queueMutex);
    if (size == 0 || !m_ring || !m_ring->Fits(size)) return false;
    const auto until = platform::Clock::RealDeadline(roomMs);
    const uint32_t generation = m_generation.load(std::memory_order_relaxed);
    while (!m_ring->Push(data, size, generation, m_nextSequence)) {
        if (platform::Clock::Now() >= until || m_gone.load()) return false;
        platform::SleepRealMs(1);
    }
    *sequence = m_nextSequence++;
    return true;
}

void JackClient::NewGeneration() { m_generation.fetch_add(1, std::memory_order_release); }

int JackClient::Process(uint32_t frames, void* self) {
    auto* client = static_cast<JackClient*>(self);
    const uint32_t cycle = jack_last_frame_time(client->m_client);
    client->m_lastCycle.store(cycle, std::memory_order_relaxed);
    client->m_lastRunAt.store(std::chrono::nanoseconds(platform::Clock::Now().time_since_epoch()).count(),
                              std::memory_order_relaxed);
    client->m_runs.fetch_add(1, std::memory_order_release);
    client->m_ran.store(true, std::memory_order_release);
    if (client->m_in != nullptr) client->ReadInput(frames);
    if (client->m_out != nullptr) client->WriteOutput(frames, cycle);
    return 0;
}

void JackClient::ReadInput(uint32_t frames) {
    void* buffer = jack_port_get_buffer(m_in, frames);
    if (m_resetInput.exchange(false, std::memory_order_acquire)) m_joiner->Reset();
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
        const size_t size = std::min(event.size, m_event.size());
        CopyEvent(m_event.data(), event.buffer, size);
        // A longer event than the copy holds is dropped by the joiner as too long.
        m_joiner->Event(m_event.data(), event.size > size ? m_event.size() + 1 : size,
                       [this](const uint8_t* data, size_t length) {
                           std::lock_guard<std::mutex> lock(m_eventsMutex);
                           if (m_events.input != nullptr) m_events.input(m_events.user, data, length);
                       });
    }
}

void JackClient::WriteOutput(uint32_t frames, uint32_t cycle) {
    void* buffer = jack_port_get_buffer(m_out, frames);
    jack_midi_clear_buffer(buffer);
    const uint32_t generation = m_generation.load(std::memory_order_acquire);
    bool wrote = false;
    OutputRing::Header header;
    OutputRing& ring = *m_ring;
    while (ring.Peek(&header)) {
        if (header.generation != generation) {
            ring.Pop(header);  // sent on a connection that has been closed
            continue;
        }
        jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, header.size);
        if (event == nullptr && jack_midi_get_event_count(buffer) > 0) break;  // the rest goes next cycle
        if (event == nullptr) {
            m_dropped.store(header.sequence, std::memory_order_release);  // larger than a cycle ever carries
        } else {
            // Into JACK's buffer, which the reading client's thread takes over
            // through the server's wake-ups: not instrumented (see CopyEvent).
            ring.CopyOut(header, event, &CopyEvent);
            m_writtenCycle.store(cycle, std::memory_order_relaxed);
            m_written.store(header.sequence, std::memory_order_release);
            wrote = true;
        }
        ring.Pop(header);
    }
    if (wrote) {
        std::lock_guard<std::mutex> lock(m_eventsMutex);
        if (m_events.written != nullptr) m_events.written(m_events.user);
    }
}

}  // namespace midi
