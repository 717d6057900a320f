// A JACK server may refuse to open a client (its client table full, a request
// that timed out on a loaded machine). The service's one client is opened when
// the service starts: while the server refuses it, the service lists no ports
// and every open reports an error code, never a crash; once the server takes
// clients again, the next count opens the client and everything works. This
// test stands between the service and libjack: its own jack_client_open
// refuses the updater's client while the test says so.
#include <dlfcn.h>
#include <jack/jack.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>

#include "midi/jack/jack_service.h"
#include "tests/support/jack_test_main.h"

namespace {
std::atomic<bool> g_refuseUpdaterClients{false};
}  // namespace

extern "C" jack_client_t* jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...) {
    using Open = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);
    static const Open real = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "jack_client_open"));
    // The updater's client, not the test's device.
    if (g_refuseUpdaterClients.load() && std::strncmp(name, "TRV Updater ", 12) == 0) {
        if (status != nullptr) *status = static_cast<jack_status_t>(JackFailure | JackServerError);
        return nullptr;
    }
    if ((options & JackServerName) != 0) {
        va_list args;
        va_start(args, status);
        const char* server = va_arg(args, const char*);
        va_end(args);
        return real(name, options, status, server);
    }
    return real(name, options, status);
}

namespace {

// A device's two ports, on a client of the test's own.
class Device {
public:
    Device() {
        m_client = jack_client_open("Refusal Device", JackNoStartServer, nullptr);
        if (m_client == nullptr) return;
        // A process callback, as every client that carries MIDI has: without one
        // the client is not in the graph, and an input connected to it never runs.
        jack_set_process_callback(m_client, &Device::Process, nullptr);
        m_ok = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0) != nullptr &&
               jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0) != nullptr &&
               jack_activate(m_client) == 0;
    }
    ~Device() {
        if (m_client != nullptr) jack_client_close(m_client);
    }
    bool Ready() const { return m_ok; }

private:
    static int Process(jack_nframes_t, void*) { return 0; }
    jack_client_t* m_client = nullptr;
    bool m_ok = false;
};

template <typename Count, typename Caps>
int IndexOf(const std::string& name, Count count, Caps caps) {
    for (unsigned i = 0; i < count(); ++i) {
        midi::MidiCaps found;
        if (caps(i, &found) == midi::MMSYSERR_NOERROR && name == found.szPname) return static_cast<int>(i);
    }
    return -1;
}

void Callback(midi::MidiHandle, unsigned, uintptr_t, uintptr_t, uintptr_t) {}

TEST(JackRefusedClient, AnOpenTheServerRefusesIsAnErrorCode) {
    Device device;
    ASSERT_TRUE(device.Ready());
    g_refuseUpdaterClients = true;
    midi::JackService service;
    EXPECT_FALSE(service.Connected());
    EXPECT_EQ(service.OutGetNumDevs(), 0u);
    EXPECT_EQ(service.InGetNumDevs(), 0u);
    midi::MidiHandle handle = 0;
    EXPECT_EQ(service.OutOpen(&handle, 0), midi::MMSYSERR_ERROR);
    EXPECT_EQ(service.InOpen(&handle, 0, &Callback, 0), midi::MMSYSERR_ERROR);
    g_refuseUpdaterClients = false;

    // The server takes clients again: so does the service.
    const int out = IndexOf(
        "Refusal Device:in", [&] { return service.OutGetNumDevs(); },
        [&](unsigned i, midi::MidiCaps* caps) { return service.OutGetDevCaps(i, caps); });
    const int in = IndexOf(
        "Refusal Device:out", [&] { return service.InGetNumDevs(); },
        [&](unsigned i, midi::MidiCaps* caps) { return service.InGetDevCaps(i, caps); });
    ASSERT_GE(out, 0);
    ASSERT_GE(in, 0);
    ASSERT_EQ(service.OutOpen(&handle, static_cast<unsigned>(out)), midi::MMSYSERR_NOERROR);
    EXPECT_EQ(service.OutClose(handle), midi::MMSYSERR_NOERROR);
    ASSERT_EQ(service.InOpen(&handle, static_cast<unsigned>(in), &Callback, 0), midi::MMSYSERR_NOERROR);
    EXPECT_EQ(service.InClose(handle), midi::MMSYSERR_NOERROR);
}

}  // namespace

int main(int argc, char** argv) { return testing_support::RunWithJackServer(argc, argv); }
