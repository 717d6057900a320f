// The service rules on the in-process virtual service, in both of its ways of
// completing a send.
#include "midi/virtual/virtual_midi_service.h"
#include "tests/midi/contract/service_contract.h"

namespace contract {
namespace {

// Peer and service share one object here: PeerSend injects bytes at the input port, and whatever
// the host sends to the output port lands in m_received through the callback.
class VirtualBench : public ContractBench {
public:
    explicit VirtualBench(midi::VirtualMidiService::Completion mode) : m_service(mode) {
        // FindPort matches by substring, so this name must contain what HostInputName returns, and
        // the next one what HostOutputName returns.
        m_input = m_service.AddInputPort("Contract Peer peer-out");
        m_output = m_service.AddOutputPort("Contract Peer peer-in", [this](const uint8_t* bytes, size_t length) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_received.emplace_back(bytes, bytes + length);
        });
    }
    midi::MidiService& Service() override { return m_service; }
    std::string HostInputName() const override { return "peer-out"; }
    std::string HostOutputName() const override { return "peer-in"; }
    void PeerSend(const Bytes& bytes) override { m_service.SendToHost(m_input, bytes); }
    // Returns a copy taken under the lock, because tests poll this while the output callback may
    // still be appending.
    std::vector<Bytes> PeerReceived() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    void PeerVanish() override {
        m_service.RemovePort(m_input);
        m_service.RemovePort(m_output);
    }

private:
    midi::VirtualMidiService m_service;
    int m_input = 0;
    int m_output = 0;
    std::mutex m_mutex;
    std::vector<Bytes> m_received;
};

// Runs every contract test once per completion mode; SetUp makes a new bench each time, so ports
// removed by PeerVanish are back for the next test.
INSTANTIATE_TEST_SUITE_P(
    Virtual, ServiceContract,
    ::testing::Values(
        BenchFactory{"CompletesOnServiceThread",
                     [] { return std::make_unique<VirtualBench>(midi::VirtualMidiService::Completion::OnServiceThread); }},
        BenchFactory{"CompletesBeforeReturn",
                     [] { return std::make_unique<VirtualBench>(midi::VirtualMidiService::Completion::BeforeReturn); }}),
    BenchName);

}  // namespace
}  // namespace contract
