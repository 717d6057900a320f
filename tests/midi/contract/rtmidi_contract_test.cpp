// The service rules on the RtMidi backend, against a peer made of RtMidi virtual
// ports in this process: over a JACK server of the test's own (TRV_CONTRACT_API
// unset or "jack"), or over the ALSA sequencer ("alsa", where the kernel has one).
#include <rtmidi/RtMidi.h>

#include "midi/rtmidi/closed_outputs.h"
#include "midi/rtmidi/rtmidi_service.h"
#include "tests/support/jack_server.h"
#include "tests/midi/contract/service_contract.h"

namespace contract {
namespace {

bool g_alsa = false;

void IgnoreError(RtMidiError::Type, const std::string&, void*) {}

class RtMidiBench : public ContractBench {
public:
    RtMidiBench()
        : m_service(g_alsa ? midi::RtMidiService::Backend::Alsa : midi::RtMidiService::Backend::Jack),
          m_closed(g_alsa ? 0 : midi::ClosedOutputs::kJackGraceMs) {
        const RtMidi::Api api = g_alsa ? RtMidi::LINUX_ALSA : RtMidi::UNIX_JACK;
        m_peerOut = std::make_unique<RtMidiOut>(api, "Contract Peer");
        m_peerIn = std::make_unique<RtMidiIn>(api, "Contract Peer");
        m_peerOut->setErrorCallback(&IgnoreError, nullptr);
        m_peerIn->setErrorCallback(&IgnoreError, nullptr);
        m_peerOut->openVirtualPort("peer-out");
        m_peerIn->ignoreTypes(false, true, true);
        m_peerIn->setCallback(&RtMidiBench::OnPeerInput, this);
        m_peerIn->openVirtualPort("peer-in");
    }
    ~RtMidiBench() override { PeerVanish(); }

    midi::MidiService& Service() override { return m_service; }
    std::string HostInputName() const override { return "peer-out"; }
    std::string HostOutputName() const override { return "peer-in"; }
    void PeerSend(const Bytes& bytes) override {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (m_peerOut) m_peerOut->sendMessage(bytes.data(), bytes.size());
    }
    std::vector<Bytes> PeerReceived() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    void PeerVanish() override {
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (m_peerIn) m_peerIn->closePort();
        m_peerIn.reset();
        // A JACK output is closed first and deleted later (see closed_outputs.h);
        // an ALSA virtual port goes only with its client.
        if (m_peerOut && !g_alsa) m_closed.Retire(std::move(m_peerOut));
        m_peerOut.reset();
    }
    // RtMidi's ALSA input drops an event larger than its client's input buffer
    // (about 14 KB), so the peer takes less there; the updater's messages are
    // under 400 bytes, and a USB device's end takes any length.
    size_t PeerMaxMessage() const override { return g_alsa ? 4000 : 16000; }

private:
    static void OnPeerInput(double, std::vector<unsigned char>* message, void* user) {
        auto* self = static_cast<RtMidiBench*>(user);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_received.emplace_back(message->begin(), message->end());
    }

    midi::RtMidiService m_service;
    midi::ClosedOutputs m_closed;  // outlives the peer's output
    std::mutex m_sendMutex;
    std::unique_ptr<RtMidiOut> m_peerOut;
    std::unique_ptr<RtMidiIn> m_peerIn;
    std::mutex m_mutex;
    std::vector<Bytes> m_received;
};

INSTANTIATE_TEST_SUITE_P(RtMidi, ServiceContract,
                         ::testing::Values(BenchFactory{"Backend", [] { return std::make_unique<RtMidiBench>(); }}),
                         BenchName);

}  // namespace
}  // namespace contract

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* api = getenv("TRV_CONTRACT_API");
    contract::g_alsa = api != nullptr && std::string(api) == "alsa";
    testing_support::JackServer server;
    if (!contract::g_alsa && !server.Start()) {
        std::fprintf(stderr, "no JACK server could be started\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
