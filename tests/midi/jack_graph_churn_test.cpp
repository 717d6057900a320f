// Every change of the JACK graph (a connection made or undone anywhere on the
// server) sends each client of the process a latency notification, which
// libjack handles on the client's notification thread by walking the client's
// list of ports without a lock. A port unregistered meanwhile on another thread
// frees a node of that list under the walk, and the process crashes (seen once
// in some fifteen thousand opens on a loaded machine). The service therefore
// never unregisters a port of a live client: it closes the client, which stops
// that thread first. Here a client of the test's own changes the graph all the
// while the service opens and closes ports, and every unregistration is counted.
#include <dlfcn.h>
#include <jack/jack.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "midi/jack/jack_service.h"
#include "tests/support/jack_test_main.h"

namespace {
std::atomic<int> g_unregistered{0};
}  // namespace

extern "C" int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
    using Unregister = int (*)(jack_client_t*, jack_port_t*);
    static const Unregister real = reinterpret_cast<Unregister>(dlsym(RTLD_NEXT, "jack_port_unregister"));
    g_unregistered.fetch_add(1);
    return real(client, port);
}

namespace {

// A client with a port in each direction that connects and disconnects them
// for as long as it runs.
class GraphChurner {
public:
    static constexpr int kPauseMs = 10;
    GraphChurner() {
        m_client = jack_client_open("Graph Churner", JackNoStartServer, nullptr);
        if (m_client == nullptr) return;
        m_out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        m_in = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        // A process callback, as every client that carries MIDI has: without one
        // the client is not in the graph, and an input connected to it never runs.
        jack_set_process_callback(m_client, &GraphChurner::Process, nullptr);
        m_active = m_out != nullptr && m_in != nullptr && jack_activate(m_client) == 0;
        if (m_active) m_thread = std::thread([this] { Run(); });
    }
    ~GraphChurner() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_client != nullptr) jack_client_close(m_client);
    }
    bool Ready() const { return m_active; }
    int Changes() const { return m_changes.load(); }

private:
    static int Process(jack_nframes_t, void*) { return 0; }
    void Run() {
        const std::string out = jack_port_name(m_out);
        const std::string in = jack_port_name(m_in);
        while (!m_stop) {
            if (jack_connect(m_client, out.c_str(), in.c_str()) == 0) m_changes.fetch_add(1);
            if (jack_disconnect(m_client, out.c_str(), in.c_str()) == 0) m_changes.fetch_add(1);
            // Room for the server to switch graphs and for the service's own requests.
            std::this_thread::sleep_for(std::chrono::milliseconds(kPauseMs));
        }
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_out = nullptr;
    jack_port_t* m_in = nullptr;
    bool m_active = false;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_changes{0};
    std::thread m_thread;
};

int IndexOf(midi::JackService& service, bool input, const std::string& name) {
    const unsigned count = input ? service.InGetNumDevs() : service.OutGetNumDevs();
    for (unsigned i = 0; i < count; ++i) {
        midi::MidiCaps caps;
        const auto result = input ? service.InGetDevCaps(i, &caps) : service.OutGetDevCaps(i, &caps);
        if (result == 0 && name == caps.szPname) return static_cast<int>(i);
    }
    return -1;
}

void Ignore(midi::MidiHandle, unsigned, uintptr_t, uintptr_t, uintptr_t) {}

TEST(JackGraphChurn, PortsOpenAndCloseWhileTheGraphChanges) {
    GraphChurner churner;
    ASSERT_TRUE(churner.Ready());
    midi::JackService service;
    // The churner's own ports stand in for a device's.
    const int out = IndexOf(service, false, "Graph Churner:in");
    const int in = IndexOf(service, true, "Graph Churner:out");
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);

    std::vector<uint8_t> frame = {0xF0, 0x52, 0x00, 0x62, 0x04, 0xF7};
    int rounds = 0;
    std::chrono::steady_clock::duration longestInputClose{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (std::chrono::steady_clock::now() < until) {
        midi::MidiHandle output = 0;
        ASSERT_EQ(service.OutOpen(&output, static_cast<unsigned>(out)), 0u) << "round " << rounds;
        midi::MIDIHDR header;
        header.lpData = frame.data();
        header.dwBufferLength = static_cast<uint32_t>(frame.size());
        ASSERT_EQ(service.OutPrepareHeader(output, &header), 0u);
        ASSERT_EQ(service.OutLongMsg(output, &header), 0u);

        ASSERT_EQ(service.OutUnprepareHeader(output, &header), 0u);
        ASSERT_EQ(service.OutClose(output), 0u);

        // An input too, in every round.
        {
            midi::MidiHandle input = 0;
            ASSERT_EQ(service.InOpen(&input, static_cast<unsigned>(in), &Ignore, 0), 0u) << "round " << rounds;
            ASSERT_EQ(service.InStart(input), 0u);
            ASSERT_EQ(service.InReset(input), 0u);
            const auto closing = std::chrono::steady_clock::now();
            ASSERT_EQ(service.InClose(input), 0u);
            longestInputClose = std::max(longestInputClose, std::chrono::steady_clock::now() - closing);
        }
        ++rounds;
    }
    std::printf("%d rounds of open and close beside %d graph changes; longest input close %lld ms\n", rounds,
                churner.Changes(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(longestInputClose).count()));
    EXPECT_GT(churner.Changes(), rounds);
    EXPECT_EQ(g_unregistered.load(), 0) << "ports were unregistered on live clients";
}

}  // namespace

int main(int argc, char** argv) { return testing_support::RunWithJackServer(argc, argv); }
