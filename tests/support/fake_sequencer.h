#pragma once
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/alsa/sequencer_client.h"

namespace testing_support {

// A sequencer client for the tests of AlsaService's own logic, where there is
// no sequencer: it lists the ports it is given, records each subscription
// call in order (and runs a test's hook at each, as the call is made), and
// hands the service's reader the events a test queues (and the failures of a
// read), waking it through a descriptor as the kernel's would. As the kernel does, it goes on handing
// over what was queued from a source after its subscription is undone (events
// already in the client's queue). Subscriptions are kept as the kernel keeps
// them for every client to see, this client's own and those a test adds. The test keeps the state; the service owns
// the client.
class FakeSequencer : public midi::SequencerClient {
public:
    struct State {
        std::mutex mutex;
        std::vector<midi::SeqPort> sending;    // sources for an input
        std::vector<midi::SeqPort> receiving;  // destinations for an output
        std::vector<std::string> calls;        // "ConnectFrom 100:0", ...
        // The kernel's subscriptions, as any client may query them: of each
        // port, who reads from it and who sends to it (this client's own are
        // kept here as it subscribes, a test adds another client's).
        std::map<std::pair<int, int>, std::vector<midi::SeqAddress>> readers, writers;
        std::map<int, std::string> clientNames;  // other clients than the listed ports'
        std::function<void(const std::string& call)> onCall;
        struct Step {
            bool lost = false;
            int failure = 0;  // the read fails for good with this error
            midi::SeqAddress source;
            std::vector<uint8_t> bytes;
        };
        std::deque<Step> queued;
        int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ~State() { close(wakeFd); }

        void Queue(midi::SeqAddress source, std::vector<uint8_t> bytes) {
            Push({false, 0, source, std::move(bytes)});
        }
        // The kernel's queue ran over here.
        void QueueLost() { Push({true, 0, {}, {}}); }
        // Reading fails here for good, with `error` (a negative errno).
        void QueueFailure(int error) { Push({false, error, {}, {}}); }
        std::vector<std::string> Calls() {
            std::lock_guard<std::mutex> lock(mutex);
            return calls;
        }

    private:
        void Push(Step step) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                queued.push_back(std::move(step));
            }
            const uint64_t one = 1;
            (void)!write(wakeFd, &one, sizeof one);
        }
    };

    explicit FakeSequencer(std::shared_ptr<State> state) : m_state(std::move(state)) {}

    // A port of a client of its own number, as the lists show it.
    static midi::SeqPort Port(int client, const std::string& clientName, const std::string& portName) {
        return midi::SeqPort{{client, 0}, clientName, portName};
    }

    static constexpr int kClientId = 129;
    static constexpr int kInPort = 0;
    static constexpr int kOutPort = 1;
    int ClientId() const override { return kClientId; }
    std::vector<midi::SeqPort> Ports(bool sending) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return sending ? m_state->sending : m_state->receiving;
    }
    std::string ClientName(int client) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (client == kClientId) return "TRV Updater";
        if (const auto named = m_state->clientNames.find(client); named != m_state->clientNames.end()) return named->second;
        for (const auto* ports : {&m_state->sending, &m_state->receiving}) {
            for (const midi::SeqPort& port : *ports) {
                if (port.address.client == client) return port.clientName;
            }
        }
        return {};
    }
    std::vector<midi::SeqAddress> Subscribers(midi::SeqAddress port, bool readers) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        auto& kept = readers ? m_state->readers : m_state->writers;
        const auto found = kept.find({port.client, port.port});
        return found != kept.end() ? found->second : std::vector<midi::SeqAddress>{};
    }
    bool ConnectFrom(midi::SeqAddress source) override {
        return Call("ConnectFrom", source) && Subscribe(m_state->readers, source, {kClientId, kInPort}, true);
    }
    bool DisconnectFrom(midi::SeqAddress source) override {
        return Call("DisconnectFrom", source) && Subscribe(m_state->readers, source, {kClientId, kInPort}, false);
    }
    bool ConnectTo(midi::SeqAddress destination) override {
        return Call("ConnectTo", destination) && Subscribe(m_state->writers, destination, {kClientId, kOutPort}, true);
    }
    bool DisconnectTo(midi::SeqAddress destination) override {
        return Call("DisconnectTo", destination) && Subscribe(m_state->writers, destination, {kClientId, kOutPort}, false);
    }
    bool SubscribedTo(midi::SeqAddress) override { return true; }
    bool Send(const uint8_t*, size_t) override { return true; }
    std::vector<pollfd> PollDescriptors() override { return {pollfd{m_state->wakeFd, POLLIN, 0}}; }
    bool ReadEvents(const Reader& reader) override {
        uint64_t count = 0;
        (void)!read(m_state->wakeFd, &count, sizeof count);
        for (;;) {
            State::Step step;
            {
                std::lock_guard<std::mutex> lock(m_state->mutex);
                if (m_state->queued.empty()) return true;
                step = std::move(m_state->queued.front());
                m_state->queued.pop_front();
            }
            if (step.failure != 0) {
                reader.failed(step.failure);
                return false;
            }
            if (step.lost) {
                reader.lost();
            } else {
                reader.event(step.source, step.bytes.data(), step.bytes.size());
            }
        }
    }

private:
    // As the kernel does: a subscription made twice is refused, and so is
    // undoing one that does not stand.
    bool Subscribe(std::map<std::pair<int, int>, std::vector<midi::SeqAddress>>& kept, midi::SeqAddress port,
                   midi::SeqAddress ours, bool make) {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        std::vector<midi::SeqAddress>& subscribers = kept[{port.client, port.port}];
        const auto found = std::find(subscribers.begin(), subscribers.end(), ours);
        if (make == (found != subscribers.end())) return false;
        if (make) {
            subscribers.push_back(ours);
        } else {
            subscribers.erase(found);
        }
        return true;
    }
    bool Call(const char* what, midi::SeqAddress address) {
        const std::string call = std::string(what) + " " + std::to_string(address.client) + ":" +
                                 std::to_string(address.port);
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->calls.push_back(call);
            hook = m_state->onCall;
        }
        if (hook) hook(call);
        return true;
    }

    std::shared_ptr<State> m_state;
};

}  // namespace testing_support
