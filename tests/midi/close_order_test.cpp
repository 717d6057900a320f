// The order in which the ALSA and JACK services close a port (midi/teardown.h),
// on stand-in clients (tests/support/fake_sequencer.h, fake_jack_client.h)
// where there is no sequencer or server: the subscription or connection is
// undone while the port's claim is still held and before the port layer frees
// its buffer; once the close has returned the claim is free and nothing more
// arrives, though the stand-in goes on handing the service what its source
// sends (events already queued; a graph switched a cycle later). And the end
// of a JACK service: the callbacks cut off before either client closes; a
// request the server never answers gives the clients up within its bound.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/alsa/alsa_claim_key.h"
#include "midi/alsa/alsa_service.h"
#include "midi/jack/jack_claim_key.h"
#include "midi/jack/jack_service.h"
#include "midi/midi_in_port.h"
#include "midi/midi_out_port.h"
#include "midi/port_claim.h"
#include "platform/clock.h"
#include "tests/support/fake_jack_client.h"
#include "tests/support/fake_sequencer.h"

namespace {

using testing_support::FakeJackClient;
using testing_support::FakeSequencer;

const std::vector<uint8_t> kIdentityRequest = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

// Port claims are machine-wide: the ports' names and numbers are this process's own.
int OwnNumber() { return 1000 + static_cast<int>(getpid() % 100000); }
std::string OwnJackClient() { return "Device " + std::to_string(getpid()); }

enum class Backend { Alsa, Jack };
enum class Port { In, Out };

// One service on stand-in clients, and what its requests found held.
class Bench {
public:
    Bench(Backend backend, Port port) : m_port(port) {
        if (backend == Backend::Alsa) {
            m_sequencer = std::make_shared<FakeSequencer::State>();
            const midi::SeqPort device = FakeSequencer::Port(OwnNumber(), "Device", "port");
            m_sequencer->sending = {device};
            m_sequencer->receiving = {device};
            m_source = device.address;
            m_claimKey = midi::AlsaClaimKey(device.ListedName());
            m_service = std::make_unique<midi::AlsaService>(std::make_unique<FakeSequencer>(m_sequencer));
            std::lock_guard<std::mutex> lock(m_sequencer->mutex);
            m_sequencer->onCall = [this](const std::string& call) { Note(call); };
        } else {
            m_jack = std::make_shared<FakeJackClient::State>();
            m_jack->sending = {OwnJackClient() + ":out"};
            m_jack->receiving = {OwnJackClient() + ":in"};
            m_claimKey = midi::JackClaimKey(midi::JackServerIdentity(), port == Port::In ? m_jack->sending[0]
                                                                                         : m_jack->receiving[0]);
            m_service = std::make_unique<midi::JackService>(testing_support::OpensStandIns(m_jack),
                                                            midi::JackService::Bounds{});
            std::lock_guard<std::mutex> lock(m_jack->mutex);
            m_jack->onCall = [this](const std::string& call) { Note(call); };
        }
        m_in = std::make_unique<midi::MidiInPort>(*m_service);
        m_out = std::make_unique<midi::MidiOutPort>(*m_service);
    }
    ~Bench() {
        if (m_sequencer) {
            std::lock_guard<std::mutex> lock(m_sequencer->mutex);
            m_sequencer->onCall = nullptr;
        }
        if (m_jack) {
            std::lock_guard<std::mutex> lock(m_jack->mutex);
            m_jack->onCall = nullptr;
        }
    }

    bool Open() {
        if (m_port == Port::In) return m_in->GetDeviceCount() == 1 && m_in->Start(0) == 1;
        return m_out->GetDeviceCount() == 1 && m_out->Open(0) == 1;
    }
    void Close() {
        if (m_port == Port::In) {
            m_in->Close();
        } else {
            m_out->Close();
        }
    }
    // The device sends without pause, from before the open to after the close.
    void Send() {
        if (m_sequencer) {
            for (int i = 0; i < 20; ++i) m_sequencer->Queue(m_source, kIdentityRequest);
        } else {
            std::lock_guard<std::mutex> lock(m_jack->mutex);
            m_jack->flood = kIdentityRequest;
        }
    }
    bool Claimed() {
        midi::PortClaim probe;
        return !probe.Take(m_port == Port::In ? "in" : "out", m_claimKey);
    }
    std::vector<std::string> Steps() {
        std::lock_guard<std::mutex> lock(m_stepsMutex);
        return m_steps;
    }
    midi::MidiInPort& In() { return *m_in; }

private:
    // Each request as it is made, with what is held at that moment.
    void Note(const std::string& call) {
        std::string step = call + (Claimed() ? " [claimed]" : " [free]");
        if (m_port == Port::In) step += m_in && m_in->Buffer() != nullptr ? " [buffer]" : "";
        std::lock_guard<std::mutex> lock(m_stepsMutex);
        m_steps.push_back(step);
    }

    Port m_port;
    std::shared_ptr<FakeSequencer::State> m_sequencer;
    std::shared_ptr<FakeJackClient::State> m_jack;
    midi::SeqAddress m_source;
    std::string m_claimKey;
    std::unique_ptr<midi::MidiService> m_service;
    std::unique_ptr<midi::MidiInPort> m_in;
    std::unique_ptr<midi::MidiOutPort> m_out;
    std::mutex m_stepsMutex;
    std::vector<std::string> m_steps;
};

struct CloseRow {
    const char* name;
    Backend backend;
    Port port;
    // The requests from the open to the close's end, each with what was held.
    std::vector<std::string> steps;
};

TEST(CloseOrder, EachBackendUndoesItsConnectionBeforeTheClaimAndTheBufferGo) {
    const std::string device = std::to_string(OwnNumber()) + ":0";
    const std::string jackOut = OwnJackClient() + ":out";
    const std::string jackIn = OwnJackClient() + ":in";
    const std::vector<CloseRow> rows = {
        {"ALSA input", Backend::Alsa, Port::In,
         {"ConnectFrom " + device + " [claimed] [buffer]", "DisconnectFrom " + device + " [claimed] [buffer]"}},
        {"ALSA output", Backend::Alsa, Port::Out,
         {"ConnectTo " + device + " [claimed]", "DisconnectTo " + device + " [claimed]"}},
        // JACK undoes what an earlier close may have left first, before the claim is taken.
        {"JACK input", Backend::Jack, Port::In,
         {"DisconnectInput [free] [buffer]", "ConnectInput " + jackOut + " [claimed] [buffer]",
          "DisconnectInput [claimed] [buffer]"}},
        {"JACK output", Backend::Jack, Port::Out,
         {"DisconnectOutput [free]", "ConnectOutput " + jackIn + " [claimed]", "DisconnectOutput [claimed]"}},
    };
    for (const CloseRow& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench(row.backend, row.port);
        bench.Send();
        ASSERT_TRUE(bench.Open());
        bench.Send();
        if (row.port == Port::In) {
            const auto until = platform::Clock::RealDeadline(5000);
            while (bench.In().ArrivalCount() == 0 && platform::Clock::Now() < until) platform::SleepRealMs(1);
            ASSERT_GT(bench.In().ArrivalCount(), 0u) << "nothing arrived while the input was open";
        }
        bench.Close();
        const uint64_t arrived = bench.In().ArrivalCount();
        bench.Send();
        platform::SleepRealMs(50);  // fifty of the stand-in's cycles, and the sequencer's queued events
        EXPECT_EQ(bench.In().ArrivalCount(), arrived) << "input arrived after the close had returned";
        EXPECT_EQ(bench.In().Buffer(), nullptr) << "the buffer outlived the close";
        EXPECT_FALSE(bench.Claimed()) << "the claim outlived the close";
        EXPECT_EQ(bench.Steps(), row.steps);
    }
}

TEST(CloseOrder, AJackServiceCutsItsCallbacksOffBeforeEitherClientCloses) {
    auto jack = std::make_shared<FakeJackClient::State>();
    auto service =
        std::make_unique<midi::JackService>(testing_support::OpensStandIns(jack), midi::JackService::Bounds{});
    ASSERT_TRUE(service->Connected());
    service.reset();
    const std::vector<std::string> calls = jack->Calls();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls.end() - 4, calls.end()),
              (std::vector<std::string>{"SetEvents none", "SetEvents none", "Close", "Close"}));
}

// A server whose cycle runs but whose requests are never answered (seen after
// heavy client churn): the close returns at the request's bound, the clients
// are given up (never closed: that would wait on the server too), and an open
// fails at once while the request waits.
TEST(CloseOrder, ARequestNeverAnsweredGivesTheClientsUpWithinItsBound) {
    auto jack = std::make_shared<FakeJackClient::State>();
    jack->receiving = {OwnJackClient() + ":in"};
    // Shared with the request's thread, which outlives the test's scope.
    struct Server {
        std::mutex mutex;
        std::condition_variable answered;
        bool answer = false;
        int disconnects = 0;
    };
    auto server = std::make_shared<Server>();
    jack->onCall = [server](const std::string& call) {
        if (call != "DisconnectOutput") return;
        std::unique_lock<std::mutex> lock(server->mutex);
        if (++server->disconnects < 2) return;  // the open's answers; the close's never does
        server->answered.wait(lock, [&] { return server->answer; });
    };
    constexpr int64_t kBoundMs = 200;
    {
        midi::JackService service(testing_support::OpensStandIns(jack), midi::JackService::Bounds{kBoundMs, 1000});
        midi::MidiOutPort out(service);
        ASSERT_EQ(out.GetDeviceCount(), 1u);
        ASSERT_EQ(out.Open(0), 1);
        const auto closing = platform::Clock::Now();
        out.Close();
        const auto took = platform::Clock::Now() - closing;
        EXPECT_LT(took, std::chrono::milliseconds(kBoundMs + 1000)) << "the close waited past its bound";
        EXPECT_GE(took, std::chrono::milliseconds(kBoundMs));
        EXPECT_EQ(out.Open(0), 0) << "an open after a request outran its bound";
        EXPECT_FALSE(service.Connected());
    }
    for (const std::string& call : jack->Calls()) EXPECT_NE(call, "Close") << "a given-up client was closed";
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        server->answer = true;  // the request's thread ends
    }
    server->answered.notify_all();
}

// A server stopped just as a close asks it to undo the connection (SIGSTOP,
// then SIGCONT): the close returns at the request's bound with the claim
// released, opens fail while the request waits, and once the server has
// answered it the next open (the window's next Execute) opens and claims the
// port again, where before the service was given up for the rest of the run.
TEST(CloseOrder, AServerThatAnswersAgainHasThePortOpenedAndClaimedAgain) {
    auto jack = std::make_shared<FakeJackClient::State>();
    jack->receiving = {OwnJackClient() + ":in"};
    const std::string key = midi::JackClaimKey(midi::JackServerIdentity(), jack->receiving[0]);
    auto claimed = [&key] {
        midi::PortClaim probe;
        return !probe.Take("out", key);
    };
    constexpr int64_t kBoundMs = 200;
    midi::JackService service(testing_support::OpensStandIns(jack), midi::JackService::Bounds{kBoundMs, 1000});
    midi::MidiOutPort out(service);
    ASSERT_EQ(out.GetDeviceCount(), 1u);
    ASSERT_EQ(out.Open(0), 1);
    {
        std::lock_guard<std::mutex> lock(jack->mutex);
        jack->onCall = [state = jack.get()](const std::string& call) {
            if (call == "DisconnectOutput") state->Stop(true);
        };
    }
    out.Close();
    EXPECT_FALSE(claimed()) << "the claim outlived the close";
    EXPECT_EQ(out.Open(0), 0) << "an open while a request waits on the server";
    {
        std::lock_guard<std::mutex> lock(jack->mutex);
        jack->onCall = nullptr;
    }
    jack->Stop(false);  // the server goes on and answers the request
    const auto until = platform::Clock::RealDeadline(5000);
    while (!service.Connected() && platform::Clock::Now() < until) platform::SleepRealMs(1);
    EXPECT_TRUE(service.Connected()) << "the service stayed given up after the server answered";
    EXPECT_EQ(out.Open(0), 1) << "the next Execute once the server answered again";
    EXPECT_TRUE(claimed());
    out.Close();
    EXPECT_FALSE(claimed());
}

}  // namespace
