#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/jack/jack_client_api.h"
#include "platform/clock.h"
#include "tests/support/allocation_counter.h"

namespace testing_support {

// A JACK client for the tests of JackService's own logic, where there is no
// server: it lists the ports it is given, records each request in order (and
// runs a test's hook at each, as the request is made; a hook may hold it, as a
// server that does not answer), and runs a process cycle of its own every
// millisecond from open to close, as libjack's process thread does: it counts
// its runs, writes what was queued, and hands the input each cycle what the
// test has it flood with (a device that keeps sending, also after the
// disconnection, as a server that switches its graph a cycle later). What the
// target does in the cycle is counted for allocations (allocation_counter.h).
// Events reach the target set with SetEvents under a lock, and none once Close
// has returned. Every client of the state sees the one graph of connections,
// its own and those a test adds. Stopped (State::Stop, as a server under SIGSTOP), it runs no
// cycle and every request waits until it goes on. The test keeps the state;
// the service owns the client.
class FakeJackClient : public midi::JackClientApi {
public:
    struct State {
        std::mutex mutex;
        std::vector<std::string> sending;    // other clients' output ports, "CLIENT:PORT"
        std::vector<std::string> receiving;  // and their input ports
        // The server's graph: each port's connections by full name (anyone's,
        // a test's other updater's too; the clients' own are kept here as
        // they connect and disconnect, as every client of a server sees them).
        std::map<std::string, std::vector<std::string>> connections;
        std::vector<std::string> calls;      // "ConnectInput Device:out", "Close", ...
        std::function<void(const std::string& call)> onCall;
        std::vector<uint8_t> flood;          // handed to the input every cycle while not empty
        // A server stopped (SIGSTOP): no cycle runs, and a request waits until it goes on.
        bool stopped = false;
        std::condition_variable goesOn;
        void Stop(bool stop) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stopped = stop;
            }
            goesOn.notify_all();
        }
        std::vector<std::string> Calls() {
            std::lock_guard<std::mutex> lock(mutex);
            return calls;
        }
    };

    FakeJackClient(std::shared_ptr<State> state, std::string name, bool hasInput)
        : m_state(std::move(state)), m_name(std::move(name)), m_hasInput(hasInput) {
        m_cycle = std::thread([this] { Cycle(); });
    }
    ~FakeJackClient() override { Close(); }

    void SetEvents(const midi::JackClientEvents* events) override {
        Call(events != nullptr ? "SetEvents" : "SetEvents none");
        std::lock_guard<std::mutex> lock(m_eventsMutex);
        m_events = events != nullptr ? *events : midi::JackClientEvents{};
    }
    void Close() override {
        if (!m_cycle.joinable()) return;
        Call("Close");
        m_closed.store(true);
        m_cycle.join();
    }
    bool Gone() const override { return false; }
    std::string Name() const override { return m_name; }

    std::vector<std::string> Ports(bool sending) const override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return sending ? m_state->sending : m_state->receiving;
    }
    bool PortExists(const std::string& name) const override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return std::count(m_state->sending.begin(), m_state->sending.end(), name) +
                   std::count(m_state->receiving.begin(), m_state->receiving.end(), name) >
               0;
    }
    bool ConnectionRunning(bool, const std::string& remote) const override {
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        return m_connectedTo == remote;
    }
    std::vector<std::string> Connections(const std::string& port) const override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const auto found = m_state->connections.find(port);
        return found != m_state->connections.end() ? found->second : std::vector<std::string>{};
    }
    bool ConnectInput(const std::string& source) override { return Connect("ConnectInput", source); }
    bool ConnectOutput(const std::string& destination) override { return Connect("ConnectOutput", destination); }
    bool DisconnectInput() override { return Connect("DisconnectInput", ""); }
    bool DisconnectOutput() override { return Connect("DisconnectOutput", ""); }

    void ResetInput() override {}
    bool HasRunSince(uint32_t cycle) const override { return static_cast<int32_t>(CycleStart() - cycle) >= 0; }
    uint32_t CycleStart() const override { return static_cast<uint32_t>(m_runs.load()) * BufferFrames(); }
    uint32_t BufferFrames() const override { return 64; }
    uint64_t Runs() const override { return m_runs.load(); }
    int64_t SinceLastRunMs() const override {
        if (m_runs.load() == 0) return -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::Now() - m_lastRunAt.load())
            .count();
    }

    bool Queue(const uint8_t*, size_t, int64_t, uint64_t* sequence) override {
        *sequence = m_queued.fetch_add(1) + 1;
        return true;
    }
    void NewGeneration() override {}
    uint64_t Written() const override { return m_written.load(); }
    uint64_t Dropped() const override { return 0; }
    uint32_t WrittenCycle() const override { return m_writtenCycle.load(); }

private:
    // A request: recorded and shown to the test's hook, then answered once the
    // server runs (SetEvents asks nothing of the server).
    void Call(const std::string& call) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->calls.push_back(call);
            hook = m_state->onCall;
        }
        if (hook) hook(call);
        if (call.rfind("SetEvents", 0) == 0) return;
        std::unique_lock<std::mutex> lock(m_state->mutex);
        m_state->goesOn.wait(lock, [this] { return !m_state->stopped; });
    }
    bool Connect(const char* what, const std::string& remote) {
        Call(remote.empty() ? std::string(what) : std::string(what) + " " + remote);
        {
            // Our port's one connection, in the graph as the server keeps it.
            const std::string ours = m_name + (m_hasInput ? ":in" : ":out");
            std::lock_guard<std::mutex> lock(m_state->mutex);
            for (auto& [port, connected] : m_state->connections) std::erase(connected, ours);
            if (!remote.empty()) m_state->connections[remote].push_back(ours);
        }
        std::lock_guard<std::mutex> lock(m_connectionMutex);
        m_connectedTo = remote;
        return true;
    }
    void Cycle() {
        while (!m_closed.load()) {
            std::vector<uint8_t> flood;
            bool stopped = false;
            {
                std::lock_guard<std::mutex> lock(m_state->mutex);
                stopped = m_state->stopped;
                flood = m_state->flood;
            }
            if (stopped) {
                platform::SleepRealMs(1);
                continue;
            }
            m_lastRunAt.store(platform::Clock::Now());
            m_runs.fetch_add(1);
            {
                // What the service does on the process thread is counted (it must allocate nothing).
                std::lock_guard<std::mutex> lock(m_eventsMutex);
                testing_support::CountAllocationsOnThisThread(true);
                if (m_hasInput && !flood.empty() && m_events.input != nullptr) {
                    m_events.input(m_events.user, flood.data(), flood.size());
                }
                const uint64_t queued = m_queued.load();
                if (queued != m_written.load()) {
                    m_writtenCycle.store(CycleStart());
                    m_written.store(queued);
                    if (m_events.written != nullptr) m_events.written(m_events.user);
                }
                testing_support::CountAllocationsOnThisThread(false);
            }
            platform::SleepRealMs(1);
        }
    }

    std::shared_ptr<State> m_state;
    const std::string m_name;
    const bool m_hasInput;
    std::mutex m_eventsMutex;
    midi::JackClientEvents m_events;
    mutable std::mutex m_connectionMutex;
    std::string m_connectedTo;
    std::atomic<uint64_t> m_runs{0};
    std::atomic<std::chrono::steady_clock::time_point> m_lastRunAt{};
    std::atomic<uint64_t> m_queued{0};
    std::atomic<uint64_t> m_written{0};
    std::atomic<uint32_t> m_writtenCycle{0};
    std::atomic<bool> m_closed{false};
    std::thread m_cycle;
};

// What a JackService opens its clients with (JackService::ClientOpener):
// stand-ins on `state`, the input's client with an input.
inline auto OpensStandIns(std::shared_ptr<FakeJackClient::State> state) {
    return [state](const std::string& name, const std::string& inPort,
                   const std::string&) -> std::unique_ptr<midi::JackClientApi> {
        return std::make_unique<FakeJackClient>(state, name, !inPort.empty());
    };
}

}  // namespace testing_support
