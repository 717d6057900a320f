// The order in which the ALSA and JACK services close a port (midi/teardown.h),
// on stand-in clients (tests/support/fake_sequencer.h, fake_jack_client.h)
// where there is no sequencer or server: the subscription or connection is
// undone before the port layer frees its buffer; once the close has returned
// none of ours stands on the device's port and nothing more arrives, though
// the stand-in goes on handing the service what its source sends (events
// already queued; a graph switched a cycle later). An open backs off from a
// device another updater is on. And the end of a JACK service: the callbacks
// cut off before either client closes; a request the server never answers
// gives the clients up within its bound.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/alsa/alsa_service.h"
#include "midi/jack/jack_service.h"
#include "midi/midi_in_port.h"
#include "midi/midi_out_port.h"
#include "platform/clock.h"
#include "tests/support/fake_jack_client.h"
#include "tests/support/fake_sequencer.h"

namespace {

using testing_support::FakeJackClient;
using testing_support::FakeSequencer;

const std::vector<uint8_t> kIdentityRequest = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};

// The device's client, on the stand-in sequencer and the stand-in server.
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
            m_service = std::make_unique<midi::AlsaService>(std::make_unique<FakeSequencer>(m_sequencer));
            std::lock_guard<std::mutex> lock(m_sequencer->mutex);
            m_sequencer->onCall = [this](const std::string& call) { Note(call); };
        } else {
            m_jack = std::make_shared<FakeJackClient::State>();
            m_jack->sending = {OwnJackClient() + ":out"};
            m_jack->receiving = {OwnJackClient() + ":in"};
            m_jackPort = port == Port::In ? m_jack->sending[0] : m_jack->receiving[0];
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
    // Whether a subscription or connection of the service's own stands on the
    // device's port, as any other program (another updater) sees them.
    bool Held() {
        if (m_sequencer) {
            std::lock_guard<std::mutex> lock(m_sequencer->mutex);
            const auto& kept = m_port == Port::In ? m_sequencer->readers : m_sequencer->writers;
            const auto found = kept.find({m_source.client, m_source.port});
            if (found == kept.end()) return false;
            return std::any_of(found->second.begin(), found->second.end(), [](const midi::SeqAddress& by) {
                return by.client == FakeSequencer::kClientId;
            });
        }
        std::lock_guard<std::mutex> lock(m_jack->mutex);
        const auto found = m_jack->connections.find(m_jackPort);
        if (found == m_jack->connections.end()) return false;
        return std::any_of(found->second.begin(), found->second.end(),
                           [this](const std::string& by) { return by != m_other; });
    }
    // Another program's client on the device's port, as the service's look sees it.
    void AddOther(bool updater) {
        if (m_sequencer) {
            std::lock_guard<std::mutex> lock(m_sequencer->mutex);
            auto& kept = m_port == Port::In ? m_sequencer->readers : m_sequencer->writers;
            kept[{m_source.client, m_source.port}].push_back({130, 0});
            m_sequencer->clientNames[130] = updater ? "TRV Updater" : "a2jmidid";
            return;
        }
        std::lock_guard<std::mutex> lock(m_jack->mutex);
        m_other = !updater                ? "a2jmidid:port"
                  : m_port == Port::In ? std::string(midi::JackService::kInClientName) + " 1:in"
                                       : std::string(midi::JackService::kOutClientName) + " 1:out";
        m_jack->connections[m_jackPort].push_back(m_other);
    }
    midi::MidiResult LastOpenResult() const {
        return m_port == Port::In ? m_in->LastOpenResult() : m_out->LastOpenResult();
    }
    std::vector<std::string> Steps() {
        std::lock_guard<std::mutex> lock(m_stepsMutex);
        return m_steps;
    }
    midi::MidiInPort& In() { return *m_in; }

private:
    // Each request as it is made, with what is held at that moment.
    void Note(const std::string& call) {
        std::string step = call;
        if (m_port == Port::In) step += m_in && m_in->Buffer() != nullptr ? " [buffer]" : "";
        std::lock_guard<std::mutex> lock(m_stepsMutex);
        m_steps.push_back(step);
    }

    Port m_port;
    std::shared_ptr<FakeSequencer::State> m_sequencer;
    std::shared_ptr<FakeJackClient::State> m_jack;
    midi::SeqAddress m_source;
    std::string m_jackPort;  // the device's port on the stand-in server
    std::string m_other;     // another program's port connected to it (AddOther)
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

TEST(CloseOrder, EachBackendUndoesItsConnectionBeforeTheBufferGoes) {
    const std::string device = std::to_string(OwnNumber()) + ":0";
    const std::string jackOut = OwnJackClient() + ":out";
    const std::string jackIn = OwnJackClient() + ":in";
    const std::vector<CloseRow> rows = {
        {"ALSA input", Backend::Alsa, Port::In,
         {"ConnectFrom " + device + " [buffer]", "DisconnectFrom " + device + " [buffer]"}},
        {"ALSA output", Backend::Alsa, Port::Out, {"ConnectTo " + device, "DisconnectTo " + device}},
        // JACK undoes what an earlier close may have left first.
        {"JACK input", Backend::Jack, Port::In,
         {"DisconnectInput [buffer]", "ConnectInput " + jackOut + " [buffer]", "DisconnectInput [buffer]"}},
        {"JACK output", Backend::Jack, Port::Out,
         {"DisconnectOutput", "ConnectOutput " + jackIn, "DisconnectOutput"}},
    };
    for (const CloseRow& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench(row.backend, row.port);
        bench.Send();
        ASSERT_TRUE(bench.Open());
        EXPECT_TRUE(bench.Held());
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
        EXPECT_FALSE(bench.Held()) << "the subscription or connection outlived the close";
        EXPECT_EQ(bench.Steps(), row.steps);
    }
}

// One updater at a time on a device: an open whose look, once its own
// subscription or connection stands, finds another updater's on the device's
// port undoes its own and fails as allocated; another program's (a bridge, a
// DAW) stops nothing.
TEST(CloseOrder, AnOpenBacksOffFromADeviceAnotherUpdaterIsOn) {
    const std::string device = std::to_string(OwnNumber()) + ":0";
    const std::string jackOut = OwnJackClient() + ":out";
    const std::string jackIn = OwnJackClient() + ":in";
    struct Row {
        const char* name;
        Backend backend;
        Port port;
        std::vector<std::string> steps;  // of the open that backs off
    };
    const std::vector<Row> rows = {
        {"ALSA input", Backend::Alsa, Port::In,
         {"ConnectFrom " + device + " [buffer]", "DisconnectFrom " + device + " [buffer]"}},
        {"ALSA output", Backend::Alsa, Port::Out, {"ConnectTo " + device, "DisconnectTo " + device}},
        {"JACK input", Backend::Jack, Port::In,
         {"DisconnectInput [buffer]", "ConnectInput " + jackOut + " [buffer]", "DisconnectInput [buffer]"}},
        {"JACK output", Backend::Jack, Port::Out,
         {"DisconnectOutput", "ConnectOutput " + jackIn, "DisconnectOutput"}},
    };
    for (const Row& row : rows) {
        for (const bool updater : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (updater ? ", another updater" : ", another program"));
            Bench bench(row.backend, row.port);
            bench.AddOther(updater);
            EXPECT_EQ(bench.Open(), !updater);
            if (updater) {
                EXPECT_EQ(bench.LastOpenResult(), midi::MMSYSERR_ALLOCATED);
                EXPECT_EQ(bench.Steps(), row.steps);
                EXPECT_FALSE(bench.Held()) << "the open that backed off left its own standing";
            } else {
                bench.Close();
            }
        }
    }
}

// The back-off's own disconnection waits on the server like every request: a
// server stopped just then has the open fail at the request's bound, not wait
// for good, and the service back once the server answers.
TEST(CloseOrder, ABackOffOnAStoppedServerEndsWithinItsBound) {
    constexpr int64_t kBoundMs = 200;
    for (const Port port : {Port::In, Port::Out}) {
        SCOPED_TRACE(port == Port::In ? "input" : "output");
        auto jack = std::make_shared<FakeJackClient::State>();
        jack->sending = {OwnJackClient() + ":out"};
        jack->receiving = {OwnJackClient() + ":in"};
        const std::string device = port == Port::In ? jack->sending[0] : jack->receiving[0];
        jack->connections[device] = {port == Port::In ? std::string(midi::JackService::kInClientName) + " 1:in"
                                                      : std::string(midi::JackService::kOutClientName) + " 1:out"};
        const std::string backOff = port == Port::In ? "DisconnectInput" : "DisconnectOutput";
        // (The hook is copied at each call: the count lives outside it.)
        auto calls = std::make_shared<std::atomic<int>>(0);
        jack->onCall = [state = jack.get(), backOff, calls](const std::string& call) {
            if (call == backOff && ++*calls == 2) state->Stop(true);  // the first undoes what a close left
        };
        midi::JackService service(testing_support::OpensStandIns(jack), midi::JackService::Bounds{kBoundMs, 1000});
        midi::MidiInPort in(service);
        midi::MidiOutPort out(service);
        // The server goes on once the open has returned, or after 3 s should the
        // request wait for good (the time then tells).
        std::atomic<bool> returned{false};
        std::thread goesOn([&jack, &returned] {
            const auto latest = platform::Clock::RealDeadline(3000);
            while (!returned.load() && platform::Clock::Now() < latest) platform::SleepRealMs(1);
            jack->Stop(false);
        });
        const auto opening = platform::Clock::Now();
        const bool opened = port == Port::In ? in.GetDeviceCount() == 1 && in.Start(0) == 1
                                             : out.GetDeviceCount() == 1 && out.Open(0) == 1;
        const auto took = platform::Clock::Now() - opening;
        returned.store(true);
        EXPECT_FALSE(opened);
        EXPECT_EQ(port == Port::In ? in.LastOpenResult() : out.LastOpenResult(), midi::MMSYSERR_ALLOCATED);
        EXPECT_LT(took, std::chrono::milliseconds(kBoundMs + 1000)) << "the back-off waited past its bound";
        goesOn.join();
        const auto until = platform::Clock::RealDeadline(5000);
        while (!service.Connected() && platform::Clock::Now() < until) platform::SleepRealMs(1);
        EXPECT_TRUE(service.Connected()) << "the service stayed given up after the server answered";
        std::lock_guard<std::mutex> lock(jack->mutex);
        jack->onCall = nullptr;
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
// then SIGCONT): the close returns at the request's bound, opens fail while
// the request waits, and once the server has answered it (the connection
// undone) the next open (the window's next Execute) connects the port again,
// where before the service was given up for the rest of the run.
TEST(CloseOrder, AServerThatAnswersAgainHasThePortOpenedAgain) {
    auto jack = std::make_shared<FakeJackClient::State>();
    jack->receiving = {OwnJackClient() + ":in"};
    // Our connection on the device's port, as another updater's look sees it.
    auto connected = [&jack] {
        std::lock_guard<std::mutex> lock(jack->mutex);
        return !jack->connections[jack->receiving[0]].empty();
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
    const auto closing = platform::Clock::Now();
    out.Close();
    EXPECT_LT(platform::Clock::Now() - closing, std::chrono::milliseconds(kBoundMs + 1000))
        << "the close waited past its bound";
    EXPECT_EQ(out.Open(0), 0) << "an open while a request waits on the server";
    {
        std::lock_guard<std::mutex> lock(jack->mutex);
        jack->onCall = nullptr;
    }
    jack->Stop(false);  // the server goes on and answers the request
    const auto until = platform::Clock::RealDeadline(5000);
    while (!service.Connected() && platform::Clock::Now() < until) platform::SleepRealMs(1);
    EXPECT_TRUE(service.Connected()) << "the service stayed given up after the server answered";
    EXPECT_FALSE(connected()) << "the late answer left the connection standing";
    EXPECT_EQ(out.Open(0), 1) << "the next Execute once the server answered again";
    EXPECT_TRUE(connected());
    out.Close();
    EXPECT_FALSE(connected());
}

}  // namespace
