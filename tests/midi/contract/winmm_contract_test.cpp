// The service rules on the system MIDI API backend (Windows), run under Wine
// against the stand-in winmm.dll (tests/winmm_standin), which the test loads
// from its own folder (WINEDLLOVERRIDES=winmm=n,b).
#include "midi/winmm/winmm_service.h"
#include "midi/midi_out_port.h"
#include "protocol/frame_sender.h"
#include "protocol/frames.h"
#include "tests/midi/contract/service_contract.h"
#include "tests/support/time_scale.h"
// After our headers: the system's defines the same names as macros.
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <new>
#include <thread>

#include "tests/winmm_standin/standin.h"

// The allocations of one thread of this program, counted (the stand-in library
// has an allocator of its own).
namespace {
std::atomic<DWORD> g_countedThread{0};
std::atomic<long> g_allocations{0};
}  // namespace

// Replacing the global allocator pair is standard; GCC's pairing check cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    if (GetCurrentThreadId() == g_countedThread.load(std::memory_order_relaxed)) ++g_allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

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

// ---------------------------------------------------------------- aborted sends

// A send the port gives up on (past its time-out, or cut by a close) while the
// system still plays the message: the system must hold nothing of the caller's
// once the port has returned, and the device must be free for the next open.
class WinMmAbortedSend : public ::testing::Test {
protected:
    void SetUp() override {
        auto reset = Hook<TrvStandInResetFn>("TrvStandInReset");
        ASSERT_TRUE(reset != nullptr && m_hold != nullptr && m_count != nullptr && reset() == 1)
            << "the stand-in winmm.dll is not loaded";
        m_index = FindPort(m_service, true, "peer-in");
        ASSERT_GE(m_index, 0);
        m_header.lpData = m_frame.data();
        m_header.dwBufferLength = static_cast<uint32_t>(m_frame.size());
    }
    void TearDown() override {
        if (m_hold != nullptr) m_hold(0);
    }

    // The port has let go of the header: nothing queued, and nothing written into
    // it when the held message would have gone out. The device opens again and
    // the same header sends the next frame.
    void ExpectLetGoAndRecover(midi::MidiOutPort& port) {
        const uint32_t flags = m_header.dwFlags.load();
        EXPECT_EQ(flags & MHDR_INQUEUE, 0u) << "the system still holds the header";
        m_hold(0);  // a message still queued now goes out
        ASSERT_EQ(port.Open(m_index), 1) << "the device handle leaked";
        Bytes next = SysEx(40, 9);
        midi::MIDIHDR other;
        other.lpData = next.data();
        other.dwBufferLength = static_cast<uint32_t>(next.size());
        // Messages are done in the order sent: once this one is, any earlier one is too.
        ASSERT_EQ(port.SendLongMessage(&other), 1);
        EXPECT_EQ(m_header.dwFlags.load(), flags) << "the header was written after the port let go";
        m_header.dwFlags = 0;
        EXPECT_EQ(port.SendLongMessage(&m_header), 1);
        EXPECT_TRUE(WaitFor([&] { return m_count() >= 2; }));
        EXPECT_EQ(m_count(), 2) << "the cut message went out after all";
    }

    midi::WinMmService m_service;
    TrvStandInHoldOutputFn m_hold = Hook<TrvStandInHoldOutputFn>("TrvStandInHoldOutput");
    TrvStandInReceivedCountFn m_count = Hook<TrvStandInReceivedCountFn>("TrvStandInReceivedCount");
    TrvStandInReceivedFn m_received = Hook<TrvStandInReceivedFn>("TrvStandInReceived");
    int m_index = -1;
    Bytes m_frame = SysEx(300, 1);
    midi::MIDIHDR m_header;
};

struct DoneCalls {
    std::atomic<int> count{0};
    std::atomic<DWORD> thread{0};
    std::atomic<DWORD_PTR> header{0};
};

void CALLBACK RecordDone(HMIDIOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    if (message != MOM_DONE) return;
    auto* calls = reinterpret_cast<DoneCalls*>(instance);
    calls->thread = GetCurrentThreadId();
    calls->header = param1;
    ++calls->count;
}

// The stand-in is as strict as the system: a queued message can be neither
// unprepared nor closed on; a reset marks it done and hands it back later, from
// a thread of the library's own; it never goes out.
TEST_F(WinMmAbortedSend, StandInHoldsAQueuedMessageAsTheSystemDoes) {
    DoneCalls done;
    HMIDIOUT out = nullptr;
    ASSERT_EQ(midiOutOpen(&out, static_cast<UINT>(m_index), reinterpret_cast<DWORD_PTR>(&RecordDone),
                          reinterpret_cast<DWORD_PTR>(&done), CALLBACK_FUNCTION),
              MMSYSERR_NOERROR);
    m_hold(1);
    ::MIDIHDR header{};
    header.lpData = reinterpret_cast<LPSTR>(m_frame.data());
    header.dwBufferLength = static_cast<DWORD>(m_frame.size());
    ASSERT_EQ(midiOutPrepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    ASSERT_EQ(midiOutLongMsg(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(header.dwFlags & (MHDR_DONE | MHDR_INQUEUE), static_cast<DWORD>(MHDR_INQUEUE));
    EXPECT_EQ(midiOutLongMsg(out, &header, sizeof header), MIDIERR_STILLPLAYING);
    EXPECT_EQ(midiOutUnprepareHeader(out, &header, sizeof header), MIDIERR_STILLPLAYING);
    EXPECT_EQ(midiOutClose(out), MIDIERR_STILLPLAYING);
    EXPECT_EQ(done.count.load(), 0);

    ASSERT_EQ(midiOutReset(out), MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitFor([&] { return done.count.load() == 1; }));
    EXPECT_EQ(done.header.load(), reinterpret_cast<DWORD_PTR>(&header));
    EXPECT_NE(done.thread.load(), GetCurrentThreadId());
    EXPECT_EQ(header.dwFlags & (MHDR_DONE | MHDR_INQUEUE), static_cast<DWORD>(MHDR_DONE));
    EXPECT_EQ(midiOutUnprepareHeader(out, &header, sizeof header), MMSYSERR_NOERROR);
    EXPECT_EQ(midiOutClose(out), MMSYSERR_NOERROR);
    m_hold(0);
    EXPECT_EQ(m_count(), 0) << "a message cut by the reset went out";
    EXPECT_EQ(done.count.load(), 1);
}

TEST_F(WinMmAbortedSend, SendPastTheTimeOut) {
    platform::ScopedClockScale fast(testclock::Fast(0.01));
    midi::MidiOutPort port(m_service);
    ASSERT_EQ(port.Open(m_index), 1);
    m_hold(1);
    EXPECT_EQ(port.SendLongMessage(&m_header), 0);
    EXPECT_EQ(port.Handle(), 0u) << "a send past its time-out closes the port";
    ExpectLetGoAndRecover(port);
}

TEST_F(WinMmAbortedSend, CloseDuringASend) {
    midi::MidiOutPort port(m_service);
    ASSERT_EQ(port.Open(m_index), 1);
    m_hold(1);
    std::atomic<int> sent{-1};
    std::thread sender([&] { sent = port.SendLongMessage(&m_header); });
    EXPECT_TRUE(WaitFor([&] { return (m_header.dwFlags.load() & MHDR_INQUEUE) != 0; }));
    port.Close();
    sender.join();
    EXPECT_EQ(sent.load(), 0);
    ExpectLetGoAndRecover(port);
}

// A driver slow to hand a message back: after the reset and its wait the close
// is still refused. The port keeps the handle and closes it at the next open, so
// the device is not held for good; the caller's header is cut loose all the same.
TEST_F(WinMmAbortedSend, ACloseRefusedAfterTheResetIsMadeAgainAtTheNextOpen) {
    platform::ScopedClockScale fast(testclock::Fast(0.01));
    midi::MidiOutPort port(m_service);
    ASSERT_EQ(port.Open(m_index), 1);
    m_hold(2);
    EXPECT_EQ(port.SendLongMessage(&m_header), 0);
    EXPECT_EQ(port.Handle(), 0u);
    const uint32_t flags = m_header.dwFlags.load();
    EXPECT_EQ(flags & MHDR_INQUEUE, 0u) << "the caller's header still reads as queued";
    // The close of a port with no handle open does not try the stuck one again
    // (each try may wait a second for the hand-back).
    const auto closing = std::chrono::steady_clock::now();
    port.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::milliseconds(500));
    EXPECT_EQ(port.Open(m_index), 0) << "the device is still held by the handle that would not close";
    m_hold(0);  // the driver hands the message back at last, done well before its MOM_DONE
    auto queued = Hook<TrvStandInQueuedCountFn>("TrvStandInQueuedCount");
    ASSERT_NE(queued, nullptr);
    ASSERT_TRUE(WaitFor([&] { return m_count() >= 1 && queued() == 0; }));
    ASSERT_EQ(port.Open(m_index), 1) << "the device handle leaked";
    auto preparedAtClose = Hook<TrvStandInPreparedAtLastCloseFn>("TrvStandInPreparedAtLastClose");
    ASSERT_NE(preparedAtClose, nullptr);
    EXPECT_EQ(preparedAtClose(), 0) << "a header handed back was closed on still prepared";
    Bytes next = SysEx(40, 9);
    midi::MIDIHDR other;
    other.lpData = next.data();
    other.dwBufferLength = static_cast<uint32_t>(next.size());
    ASSERT_EQ(port.SendLongMessage(&other), 1);
    EXPECT_EQ(m_header.dwFlags.load(), flags) << "the header was written after the port let go";
}

// A driver slow to hand a message back sends it once it gets to it, from the
// bytes its header points at then (as the stand-in's held messages go out). By
// that time the caller has moved on: the engine builds every frame in one
// buffer, and an acknowledgement lies on a stack that has been used again. The
// device must get the bytes it was handed, never what the caller's buffer held
// afterwards. `sendThenMoveOn` sends one frame that the port gives up on, goes on
// as the program would, and returns the bytes it handed over.
class WinMmLateSend : public WinMmAbortedSend {
protected:
    void ExpectSentAsHanded(const std::function<Bytes(FrameSender&)>& sendThenMoveOn) {
        platform::ScopedClockScale fast(testclock::Fast(0.01));
        midi::MidiOutPort port(m_service);
        FrameSender sender(port);
        ASSERT_EQ(port.Open(m_index), 1);
        m_hold(2);
        const Bytes handed = sendThenMoveOn(sender);
        EXPECT_EQ(port.Handle(), 0u) << "the send was not given up on";
        m_hold(0);  // the driver gets to the message at last
        ASSERT_TRUE(WaitFor([&] { return m_count() >= 1; }));
        Bytes arrived(70000);
        const long length = m_received(0, arrived.data(), arrived.size());
        arrived.resize(length < 0 ? 0 : static_cast<size_t>(length));
        EXPECT_EQ(arrived, handed) << "the device got bytes it was never sent";
        EXPECT_EQ(m_count(), 1);
    }
};

TEST_F(WinMmLateSend, TheNextFrameBuiltInTheSameBufferIsNotSent) {
    ExpectSentAsHanded([](FrameSender& sender) {
        const Bytes first(256, 0x11);
        const Bytes second(256, 0x22);
        EXPECT_EQ(sender.SendWriteBlock(0, first.data(), 0x40000, 256), -1);
        Bytes handed(g_txBuffer, g_txBuffer + 311);
        // The port is closed now: the next block is built all the same, and not sent.
        EXPECT_EQ(sender.SendWriteBlock(0, second.data(), 0x40100, 256), -1);
        return handed;
    });
}

// Fills this much of the stack below the caller's frame, as later calls do.
[[gnu::noinline]] void UseTheStack() {
    volatile uint8_t scratch[16384];
    for (auto& byte : scratch) byte = 0x55;
}

TEST_F(WinMmLateSend, AnAcknowledgementFromTheStackGoesOutAsItWas) {
    ExpectSentAsHanded([](FrameSender& sender) {
        Bytes handed(frames::kAckFrameSize);
        frames::BuildAckFrame(handed.data(), unitId.load());
        EXPECT_EQ(sender.SendAck(), -1);
        UseTheStack();
        return handed;
    });
}

// ---------------------------------------------------------------- allocations

// Once under way, a send allocates nothing: a transfer of a thousand blocks
// makes no allocation per block, frames and acknowledgements alike.
TEST(WinMmSends, AllocateNothingOnceUnderWay) {
    auto reset = Hook<TrvStandInResetFn>("TrvStandInReset");
    ASSERT_TRUE(reset != nullptr && reset() == 1) << "the stand-in winmm.dll is not loaded";
    midi::WinMmService service;
    midi::MidiOutPort port(service);
    ASSERT_EQ(port.Open(FindPort(service, true, "peer-in")), 1);
    Bytes frame = SysEx(311, 1);
    Bytes ack = SysEx(7, 2);
    const auto send = [&](Bytes& bytes) {
        midi::MIDIHDR header;
        header.lpData = bytes.data();
        header.dwBufferLength = static_cast<uint32_t>(bytes.size());
        return port.SendLongMessage(&header);
    };
    ASSERT_EQ(send(frame), 1);
    ASSERT_EQ(send(ack), 1);
    int failed = 0;
    g_allocations = 0;
    g_countedThread = GetCurrentThreadId();
    for (int i = 0; i < 100; ++i) failed += (send(frame) != 1) + (send(ack) != 1);
    g_countedThread = 0;
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(g_allocations.load(), 0) << "allocations in 200 sends";
}

}  // namespace
}  // namespace contract
