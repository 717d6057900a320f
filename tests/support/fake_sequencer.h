#pragma once
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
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
// already in the client's queue). The test keeps the state; the service owns
// the client.
class FakeSequencer : public midi::SequencerClient {
public:
    struct State {
        std::mutex mutex;
        std::vector<midi::SeqPort> sending;    // sources for an input
        std::vector<midi::SeqPort> receiving;  // destinations for an output
        std::vector<std::string> calls;        // "ConnectFrom 100:0", ...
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

    int ClientId() const override { return 129; }
    std::vector<midi::SeqPort> Ports(bool sending) override {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return sending ? m_state->sending : m_state->receiving;
    }
    bool ConnectFrom(midi::SeqAddress source) override { return Call("ConnectFrom", source); }
    bool DisconnectFrom(midi::SeqAddress source) override { return Call("DisconnectFrom", source); }
    bool ConnectTo(midi::SeqAddress destination) override { return Call("ConnectTo", destination); }
    bool DisconnectTo(midi::SeqAddress destination) override { return Call("DisconnectTo", destination); }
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
