// A JACK server that stops (SIGSTOP here) while nobody looks, a window left
// idle with its ports open: what then waits on the server returns within its
// bound. libjack's requests (a connection undone, a client deactivated or
// closed) wait on a stopped server for good; the service makes none unless the
// server's cycle moves, and times the stall from when the server's cycle began,
// so that the first look after an idle spell knows how long it has stood.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>

#include "midi/jack/jack_client.h"
#include "midi/jack/jack_service.h"
#include "midi/jack/jack_watch.h"
#include "midi/midi_out_port.h"
#include "platform/clock.h"
#include "tests/support/jack_server.h"
#include "tests/support/jack_test_main.h"

namespace {

testing_support::JackServer* g_server = nullptr;

// What a close or a service's end may take on a stopped server: the rest of the
// stall's bound (3 s from when the client's process callback last ran), which
// the idle spell before it has partly used up, and a margin for a loaded machine.
constexpr int64_t kBoundMs = midi::JackWatch::kStallMs + midi::JackWatch::kStallGraceMs + 1000;
// Far beyond it: a step still waiting then waits for good (it is freed by
// letting the server go on, so that the test ends).
constexpr int64_t kHangMs = 15000;

// A device's ports on the server: a client of the test's own.
struct Peer {
    std::unique_ptr<midi::JackClient> client = midi::JackClient::Open("Stopped Peer", "in", "out");
    std::atomic<int> heard{0};
    static void OnInput(void* self, const uint8_t*, size_t) { static_cast<Peer*>(self)->heard.fetch_add(1); }
    Peer() {
        const midi::JackClientEvents events{this, &Peer::OnInput, nullptr};
        if (client) client->SetEvents(&events);
    }
    ~Peer() {
        if (client) client->SetEvents(nullptr);
    }
};

int IndexOf(midi::MidiOutPort& port, const std::string& name) {
    for (unsigned i = 0; i < port.GetDeviceCount(); ++i) {
        if (port.GetFullDeviceName(i) == name) return static_cast<int>(i);
    }
    return -1;
}

// Runs `step` on a thread of its own; its milliseconds, or -1 when it was still
// waiting after kHangMs (the server then goes on, so that the step ends).
template <typename Step>
int64_t TimeStep(Step step) {
    const auto started = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, std::move(step));
    if (done.wait_for(std::chrono::milliseconds(kHangMs)) != std::future_status::ready) {
        g_server->Pause(false);
        done.wait();
        return -1;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
}

// Until the server runs (a client's process callback runs again): a SIGCONT
// only lets it go on.
bool WaitUntilRunning(const midi::JackClient& client) {
    const uint64_t runs = client.Runs();
    const auto until = platform::Clock::RealDeadline(10000);
    while (client.Runs() == runs && platform::Clock::Now() < until) platform::SleepRealMs(1);
    return client.Runs() != runs;
}

// Stops the server, then leaves it stopped for a while with nobody looking.
void StopWhileIdle(const midi::JackClient& client) {
    ASSERT_TRUE(WaitUntilRunning(client));
    platform::SleepRealMs(300);
    g_server->Pause(true);
    platform::SleepRealMs(500);
}

TEST(JackStoppedServer, AnIdleOutputClosesWithinItsBoundAndOpensOnceTheServerGoesOn) {
    Peer peer;
    ASSERT_TRUE(peer.client);
    midi::JackService service;
    ASSERT_TRUE(service.Connected());
    midi::MidiOutPort out(service);
    const int index = IndexOf(out, peer.client->InPortName());
    ASSERT_GE(index, 0);
    ASSERT_EQ(out.Open(index), 1);
    uint8_t frame[] = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
    midi::MIDIHDR header;
    header.lpData = frame;
    header.dwBufferLength = sizeof frame;
    ASSERT_EQ(out.SendLongMessage(&header), 1);

    StopWhileIdle(*peer.client);
    const int64_t ms = TimeStep([&] { out.Close(); });
    EXPECT_GE(ms, 0) << "the output's close waited on the stopped server for good";
    EXPECT_LT(ms, kBoundMs);
    std::printf("the close returned after %lld ms\n", static_cast<long long>(ms));
    g_server->Pause(false);

    // A stop is not the end: once the server goes on, the port opens and sends again.
    ASSERT_TRUE(WaitUntilRunning(*peer.client));
    ASSERT_EQ(out.Open(index), 1) << "the output does not open once the server goes on";
    const int before = peer.heard.load();
    ASSERT_EQ(out.SendLongMessage(&header), 1);
    const auto until = platform::Clock::RealDeadline(5000);
    while (peer.heard.load() == before && platform::Clock::Now() < until) platform::SleepRealMs(1);
    EXPECT_GT(peer.heard.load(), before) << "the message after the stop did not reach the device";
    out.Close();
}

TEST(JackStoppedServer, AnIdleServiceEndsWithinItsBound) {
    Peer peer;
    ASSERT_TRUE(peer.client);
    auto service = std::make_unique<midi::JackService>();
    ASSERT_TRUE(service->Connected());
    StopWhileIdle(*peer.client);
    const int64_t ms = TimeStep([&] { service.reset(); });
    EXPECT_GE(ms, 0) << "the service's end waited on the stopped server for good";
    EXPECT_LT(ms, kBoundMs);
    std::printf("the service ended after %lld ms\n", static_cast<long long>(ms));
    g_server->Pause(false);
}

}  // namespace

int main(int argc, char** argv) { return testing_support::RunWithJackServer(argc, argv, 64, &g_server); }
