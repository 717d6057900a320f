// The device's ports on the ALSA sequencer: one client with two ports that
// others subscribe to, read on a thread of its own.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

#include "midi/alsa/alsa_sequencer.h"
#include "midi/sysex_joiner.h"
#include "sim/device_ports.h"

namespace sim {

namespace {

class AlsaDevicePorts : public DevicePorts {
public:
    AlsaDevicePorts(std::unique_ptr<midi::AlsaSequencer> seq, Receiver receiver)
        : m_seq(std::move(seq)), m_receiver(std::move(receiver)) {
        m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_reader = std::thread([this] { Read(); });
    }
    ~AlsaDevicePorts() override {
        m_quit.store(true);
        const uint64_t one = 1;
        (void)!write(m_wakeFd, &one, sizeof one);
        m_reader.join();
        close(m_wakeFd);
        // The client, its ports and their subscriptions go with the sequencer.
    }
    bool Send(const uint8_t* data, size_t size) override { return m_seq->Send(data, size); }
    const char* ApiName() const override { return "alsa"; }

private:
    void Read() {
        std::vector<pollfd> fds = m_seq->PollDescriptors();
        fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
        midi::SequencerClient::Reader reader;
        reader.event = [this](midi::SeqAddress, const uint8_t* data, size_t size) {
            m_joiner.Event(data, size, [this](const uint8_t* message, size_t length) { m_receiver(message, length); });
        };
        reader.lost = [this] { m_joiner.Reset(); };  // what was under way lost its middle
        bool working = true;
        while (working && !m_quit.load()) {
            for (pollfd& fd : fds) fd.revents = 0;
            if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) break;
            working = m_seq->ReadEvents(reader);
        }
    }

    std::unique_ptr<midi::AlsaSequencer> m_seq;
    Receiver m_receiver;
    midi::SysExJoiner m_joiner;  // reader thread only
    int m_wakeFd = -1;
    std::atomic<bool> m_quit{false};
    std::thread m_reader;
};

}  // namespace

std::unique_ptr<DevicePorts> DevicePorts::OpenAlsa(const Names& names, Receiver receiver) {
    // A large input queue: whatever a host sends arrives whole (a test's peer
    // takes 16000 bytes, more than any message of the device).
    auto seq = midi::AlsaSequencer::Open(names.client, {names.inPort, true}, {names.outPort, true}, 2000);
    if (!seq) return nullptr;
    return std::make_unique<AlsaDevicePorts>(std::move(seq), std::move(receiver));
}

}  // namespace sim
