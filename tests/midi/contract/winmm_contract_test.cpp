// The service rules on the system MIDI API backend (Windows), run under Wine
// against the stand-in winmm.dll (tests/winmm_standin), which the test loads
// from its own folder (WINEDLLOVERRIDES=winmm=n,b).
#include "midi/winmm/winmm_service.h"
#include "tests/midi/contract/service_contract.h"
// After our headers: the system's defines the same names as macros.
#include <windows.h>

#include "tests/winmm_standin/standin.h"

namespace contract {
namespace {

template <typename F>
F Hook(const char* name) {
    HMODULE library = GetModuleHandleA("winmm.dll");
    return library == nullptr ? nullptr : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

class WinMmBench : public ContractBench {
public:
    WinMmBench()
        : m_send(Hook<TrvStandInSendFn>("TrvStandInSend")),
          m_count(Hook<TrvStandInReceivedCountFn>("TrvStandInReceivedCount")),
          m_received(Hook<TrvStandInReceivedFn>("TrvStandInReceived")),
          m_vanish(Hook<TrvStandInVanishFn>("TrvStandInVanish")) {
        auto reset = Hook<TrvStandInResetFn>("TrvStandInReset");
        m_ready = reset != nullptr && m_send && m_count && m_received && m_vanish && reset() == 1;
    }
    bool Ready() const { return m_ready; }
    midi::MidiService& Service() override { return m_service; }
    std::string HostInputName() const override { return "peer-out"; }
    std::string HostOutputName() const override { return "peer-in"; }
    void PeerSend(const Bytes& bytes) override { m_send(bytes.data(), bytes.size()); }
    std::vector<Bytes> PeerReceived() override {
        std::vector<Bytes> all;
        const int count = m_count();
        for (int i = 0; i < count; ++i) {
            Bytes message(70000);
            const long length = m_received(i, message.data(), message.size());
            if (length < 0) break;
            message.resize(static_cast<size_t>(length));
            all.push_back(std::move(message));
        }
        return all;
    }
    void PeerVanish() override { m_vanish(); }

private:
    midi::WinMmService m_service;
    TrvStandInSendFn m_send;
    TrvStandInReceivedCountFn m_count;
    TrvStandInReceivedFn m_received;
    TrvStandInVanishFn m_vanish;
    bool m_ready = false;
};

INSTANTIATE_TEST_SUITE_P(WinMm, ServiceContract,
                         ::testing::Values(BenchFactory{"StandIn",
                                                        []() -> std::unique_ptr<ContractBench> {
                                                            auto bench = std::make_unique<WinMmBench>();
                                                            if (!bench->Ready()) return nullptr;
                                                            return bench;
                                                        }}),
                         BenchName);

}  // namespace
}  // namespace contract
