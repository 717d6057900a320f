// The service rules on the system's backends, against a peer in this process
// made of a device's ports (sim/device_ports.h): the JACK backend over a
// server of the test's own (TRV_CONTRACT_API unset or "jack"), or the ALSA
// backend on the sequencer ("alsa", where the kernel has one: in the VM).
#include <memory>
#include <mutex>
#include <string>

#include "midi/alsa/alsa_service.h"
#include "midi/jack/jack_service.h"
#include "sim/device_ports.h"
#include "tests/midi/contract/service_contract.h"
#include "tests/support/jack_server.h"

namespace contract {
namespace {

// Runs the shared ServiceContract suite against one of two backends, chosen once per process. main
// sets this flag before RUN_ALL_TESTS, and each test's SetUp then builds a SystemBench, which
// reads it twice: for the service under test and for the peer's ports, so both ends use the same
// system. PeerSend feeds the service's inputs, and what the service sends out is collected in
// m_received for the test to compare.
bool g_alsa = false;

std::unique_ptr<midi::MidiService> MakeService() {
    if (g_alsa) return std::make_unique<midi::AlsaService>();
    return std::make_unique<midi::JackService>();
}

class SystemBench : public ContractBench {
public:
    SystemBench() : m_service(MakeService()) {
        std::string failure;
        m_peer = sim::DevicePorts::Open(g_alsa ? "alsa" : "jack", {"Contract Peer", "peer-in", "peer-out"},
                                        [this](const uint8_t* data, size_t size) {
                                            // A lock apart from m_peerMutex, so a delivery can be
                                            // recorded while PeerSend or PeerVanish holds that
                                            // one.
                                            std::lock_guard<std::mutex> lock(m_mutex);
                                            m_received.emplace_back(data, data + size);
                                        },
                                        &failure);
    }
    // The peer must go before the members do: m_received and m_mutex are declared after m_peer, so
    // they would be destroyed first, while its receive callback still uses them.
    ~SystemBench() override { PeerVanish(); }
    bool Ready() const { return m_peer != nullptr; }

    midi::MidiService& Service() override { return *m_service; }
    std::string HostInputName() const override { return "peer-out"; }
    std::string HostOutputName() const override { return "peer-in"; }
    void PeerSend(const Bytes& bytes) override {
        std::lock_guard<std::mutex> lock(m_peerMutex);
        if (m_peer) m_peer->Send(bytes.data(), bytes.size());
    }
    std::vector<Bytes> PeerReceived() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_received;
    }
    // Runs again from the destructor after a test has called it; the second reset does nothing.
    // The lock keeps the peer alive through a PeerSend on another thread, and later sends find
    // null and do nothing.
    void PeerVanish() override {
        std::lock_guard<std::mutex> lock(m_peerMutex);
        m_peer.reset();
    }

private:
    std::unique_ptr<midi::MidiService> m_service;
    std::mutex m_peerMutex;
    std::unique_ptr<sim::DevicePorts> m_peer;
    std::mutex m_mutex;
    std::vector<Bytes> m_received;
};

INSTANTIATE_TEST_SUITE_P(System, ServiceContract,
                         ::testing::Values(BenchFactory{"Backend",
                                                        []() -> std::unique_ptr<ContractBench> {
                                                            auto bench = std::make_unique<SystemBench>();
                                                            // A null bench fails the assertion in SetUp, so the
                                                            // test body never runs without a peer.
                                                            if (!bench->Ready()) return nullptr;
                                                            return bench;
                                                        }}),
                         BenchName);

}  // namespace
}  // namespace contract

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* api = getenv("TRV_CONTRACT_API");
    // Unset or any value but "alsa" selects JACK.
    contract::g_alsa = api != nullptr && std::string(api) == "alsa";
    // Lives until main returns, so it outlasts every bench; it is not started for ALSA.
    testing_support::JackServer server;
    if (!contract::g_alsa && !server.Start()) {
        std::fprintf(stderr, "no JACK server could be started\n");
        return 1;
    }
    return RUN_ALL_TESTS();
}
