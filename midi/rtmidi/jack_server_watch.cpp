#include "midi/rtmidi/jack_server_watch.h"

#include <jack/jack.h>
#include <unistd.h>

#include "platform/clock.h"

namespace midi {

namespace {
// libjack prints its complaints (no server, ...) to stderr; the layer reports by
// result codes only.
void Quiet(const char*) {}
}  // namespace

std::string JackClientName(const char* base) { return std::string(base) + " " + std::to_string(getpid()); }

void JackServerWatch::SilenceLibraryMessages() {
    jack_set_error_function(&Quiet);
    jack_set_info_function(&Quiet);
}

JackServerWatch::JackServerWatch() {
    SilenceLibraryMessages();
    jack_status_t status;
    jack_client_t* client = jack_client_open(JackClientName("TRV Updater watch").c_str(), JackNoStartServer, &status);
    if (client == nullptr) return;
    jack_on_shutdown(client, &JackServerWatch::OnShutdown, this);
    if (jack_activate(client) != 0) {
        jack_client_close(client);
        return;
    }
    m_client = client;
}

JackServerWatch::~JackServerWatch() {
    if (m_client != nullptr) jack_client_close(static_cast<jack_client_t*>(m_client));
}

int64_t JackServerWatch::StillForMs() {
    if (m_client == nullptr) return 0;
    // Read from the client's shared memory: no call to the server, so it answers
    // even when the server does not.
    const uint32_t cycle = jack_last_frame_time(static_cast<jack_client_t*>(m_client));
    const auto now = platform::Clock::Now();
    std::lock_guard<std::mutex> lock(m_cycleMutex);
    if (cycle != m_lastCycle || m_cycleSeenAt == std::chrono::steady_clock::time_point{}) {
        m_lastCycle = cycle;
        m_cycleSeenAt = now;
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - m_cycleSeenAt).count();
}

bool JackServerWatch::Stopped() {
    // Timed from when this cycle was first seen, not from the call: a stop found
    // before (by this thread or another) is reported at once.
    for (int64_t still = StillForMs(); still >= kStallMs; still = StillForMs()) {
        if (m_gone.load() || still >= kStallMs + kStallGraceMs) return true;
        platform::SleepRealMs(5);
    }
    return false;
}

bool JackServerWatch::PortExists(const std::string& name) const {
    if (m_client == nullptr) return false;
    return jack_port_by_name(static_cast<jack_client_t*>(m_client), name.c_str()) != nullptr;
}

std::vector<std::string> JackServerWatch::MidiPorts(bool sending) const {
    std::vector<std::string> names;
    if (m_client == nullptr) return names;
    const char** ports = jack_get_ports(static_cast<jack_client_t*>(m_client), nullptr, JACK_DEFAULT_MIDI_TYPE,
                                        sending ? JackPortIsOutput : JackPortIsInput);
    if (ports == nullptr) return names;
    for (const char** port = ports; *port != nullptr; ++port) names.emplace_back(*port);
    jack_free(ports);
    return names;
}

std::string JackServerWatch::FullPortName(const std::string& shortName) const {
    if (m_client == nullptr) return {};
    auto* client = static_cast<jack_client_t*>(m_client);
    // Every port: the pattern would be a regular expression, and names hold brackets.
    const char** ports = jack_get_ports(client, nullptr, nullptr, 0);
    if (ports == nullptr) return {};
    const std::string tail = ":" + shortName;
    std::string found;
    for (const char** port = ports; *port != nullptr; ++port) {
        const std::string name = *port;
        if (name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) found = name;
    }
    jack_free(ports);
    return found;
}

bool JackServerWatch::ConnectionRunning(const std::string& portA, const std::string& portB) const {
    if (m_client == nullptr) return false;
    const jack_port_t* a = jack_port_by_name(static_cast<jack_client_t*>(m_client), portA.c_str());
    // Read from the graph that the server's cycle runs, not the one it will switch to.
    return a != nullptr && jack_port_connected_to(a, portB.c_str()) > 0;
}

uint32_t JackServerWatch::CycleStart() const {
    return m_client == nullptr ? 0 : jack_last_frame_time(static_cast<jack_client_t*>(m_client));
}

bool JackServerWatch::WaitForCycles(uint32_t start, int cycles, int64_t boundMs) {
    if (m_client == nullptr) return false;
    auto* client = static_cast<jack_client_t*>(m_client);
    // Counted in frames (each cycle adds one buffer's worth): a poll that misses
    // a cycle start cannot make the wait shorter, and the count wraps cleanly.
    const jack_nframes_t frames = static_cast<jack_nframes_t>(cycles) * jack_get_buffer_size(client);
    const auto until = platform::Clock::RealDeadline(boundMs);
    while (static_cast<jack_nframes_t>(jack_last_frame_time(client) - start) < frames) {
        NoteCycle();
        if (m_gone.load() || platform::Clock::Now() >= until) return false;
        platform::SleepRealMs(1);
    }
    return true;
}

void JackServerWatch::OnShutdown(void* self) { static_cast<JackServerWatch*>(self)->m_gone = true; }

}  // namespace midi
