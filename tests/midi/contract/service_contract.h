#pragma once
// The rules every MIDI service backend keeps, whatever lies beneath it. Included
// by exactly one test file per backend, which instantiates the suite with a bench
// of its own: the service, and a peer (a device's stand-in) on the other end of
// one input and one output port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "midi/midi_service.h"
#include "platform/clock.h"

namespace contract {

using Bytes = std::vector<uint8_t>;

class ContractBench {
public:
    virtual ~ContractBench() = default;
    virtual midi::MidiService& Service() = 0;
    // A part of the name under which the service lists the peer's ports.
    virtual std::string HostInputName() const = 0;   // the peer sends here
    virtual std::string HostOutputName() const = 0;  // the peer receives here
    virtual void PeerSend(const Bytes& bytes) = 0;
    virtual std::vector<Bytes> PeerReceived() = 0;
    // The peer's ports go, as when a device is unplugged.
    virtual void PeerVanish() = 0;
    // The longest message the peer itself can take in.
    virtual size_t PeerMaxMessage() const { return 16000; }
};

struct BenchFactory {
    const char* name;
    std::function<std::unique_ptr<ContractBench>()> make;
};

inline void PrintTo(const BenchFactory& factory, std::ostream* os) { *os << factory.name; }

inline std::string BenchName(const ::testing::TestParamInfo<BenchFactory>& info) { return info.param.name; }

// Waits in real time up to `ms` for `done`.
template <typename Done>
bool WaitFor(Done done, int64_t ms = 5000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        platform::SleepRealMs(2);
    }
    return done();
}

// Where the service lists a port whose name contains `part`, or -1.
inline int FindPort(midi::MidiService& service, bool output, const std::string& part) {
    const unsigned count = output ? service.OutGetNumDevs() : service.InGetNumDevs();
    for (unsigned i = 0; i < count; ++i) {
        midi::MidiCaps caps;
        const midi::MidiResult result = output ? service.OutGetDevCaps(i, &caps) : service.InGetDevCaps(i, &caps);
        if (result == midi::MMSYSERR_NOERROR && std::string(caps.szPname).find(part) != std::string::npos) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// The host's end of one input handle: records every callback.
class HostInput {
public:
    struct Buffer {
        Bytes data;
        midi::MIDIHDR header;
    };
    struct Call {
        unsigned message;
        uintptr_t param1;
        Bytes bytes;  // what a long-data buffer held when it came back
        uint32_t flags;
    };

    explicit HostInput(midi::MidiService& service) : m_service(service) {}
    ~HostInput() { Close(); }

    bool Open(int index) {
        return index >= 0 &&
               m_service.InOpen(&m_handle, static_cast<unsigned>(index), &HostInput::Callback,
                                reinterpret_cast<uintptr_t>(this)) == midi::MMSYSERR_NOERROR;
    }
    midi::MidiHandle Handle() const { return m_handle; }
    // `count` buffers of `size` bytes, prepared and added.
    void AddBuffers(size_t count, uint32_t size) {
        for (size_t i = 0; i < count; ++i) {
            auto buffer = std::make_unique<Buffer>();
            buffer->data.resize(size);
            buffer->header.lpData = buffer->data.data();
            buffer->header.dwBufferLength = size;
            ASSERT_EQ(m_service.InPrepareHeader(m_handle, &buffer->header), midi::MMSYSERR_NOERROR);
            ASSERT_EQ(m_service.InAddBuffer(m_handle, &buffer->header), midi::MMSYSERR_NOERROR);
            m_buffers.push_back(std::move(buffer));
        }
    }
    std::vector<Call> Calls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    size_t CallCount() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls.size();
    }
    // The bytes of every long-data callback so far, joined.
    Bytes Joined() const {
        Bytes joined;
        for (const Call& call : Calls()) {
            if (call.message == midi::MIM_LONGDATA) joined.insert(joined.end(), call.bytes.begin(), call.bytes.end());
        }
        return joined;
    }
    int CallsAfterClose() const { return m_callsAfterClose.load(); }
    // Reset, then close; every result must be success.
    void Close() {
        if (m_handle == 0) return;
        EXPECT_EQ(m_service.InReset(m_handle), midi::MMSYSERR_NOERROR);
        EXPECT_EQ(m_service.InClose(m_handle), midi::MMSYSERR_NOERROR);
        m_closed = true;
        for (auto& buffer : m_buffers) {
            EXPECT_EQ(buffer->header.dwFlags.load() & midi::MHDR_INQUEUE, 0u);
            EXPECT_EQ(m_service.InUnprepareHeader(m_handle, &buffer->header), midi::MMSYSERR_INVALHANDLE)
                << "the handle is gone after the close";
        }
        m_handle = 0;
    }
    const std::vector<std::unique_ptr<Buffer>>& Buffers() const { return m_buffers; }

private:
    static void Callback(midi::MidiHandle, unsigned message, uintptr_t instance, uintptr_t param1, uintptr_t) {
        auto* self = reinterpret_cast<HostInput*>(instance);
        if (self->m_closed.load()) ++self->m_callsAfterClose;
        Call call{message, param1, {}, 0};
        if (message == midi::MIM_LONGDATA) {
            auto* header = reinterpret_cast<midi::MIDIHDR*>(param1);
            call.bytes.assign(header->lpData, header->lpData + header->dwBytesRecorded);
            call.flags = header->dwFlags.load();
        }
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_calls.push_back(std::move(call));
    }

    midi::MidiService& m_service;
    midi::MidiHandle m_handle = 0;
    std::vector<std::unique_ptr<Buffer>> m_buffers;
    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::atomic<bool> m_closed{false};
    std::atomic<int> m_callsAfterClose{0};
};

// One prepared output buffer holding `bytes`.
struct OutBuffer {
    explicit OutBuffer(Bytes bytes) : data(std::move(bytes)) {
        header.lpData = data.data();
        header.dwBufferLength = static_cast<uint32_t>(data.size());
    }
    Bytes data;
    midi::MIDIHDR header;
};

inline Bytes SysEx(size_t length, uint8_t seed) {
    Bytes bytes(length);
    bytes.front() = 0xF0;
    for (size_t i = 1; i + 1 < length; ++i) bytes[i] = static_cast<uint8_t>((i * 7 + seed) & 0x7F);
    bytes.back() = 0xF7;
    return bytes;
}

// A send returns within this bound, whatever lies beneath (real time).
constexpr int64_t kSendBoundMs = 5000;

class ServiceContract : public ::testing::TestWithParam<BenchFactory> {
protected:
    void SetUp() override {
        m_bench = GetParam().make();
        ASSERT_NE(m_bench, nullptr) << "bench could not be set up";
    }
    midi::MidiService& Service() { return m_bench->Service(); }
    int InputIndex() { return FindPort(Service(), false, m_bench->HostInputName()); }
    int OutputIndex() { return FindPort(Service(), true, m_bench->HostOutputName()); }
    // Sends `bytes` on an open handle; the result, and the real time it took.
    midi::MidiResult Send(midi::MidiHandle handle, const Bytes& bytes, int64_t* tookMs = nullptr) {
        OutBuffer buffer(bytes);
        EXPECT_EQ(Service().OutPrepareHeader(handle, &buffer.header), midi::MMSYSERR_NOERROR);
        const auto start = std::chrono::steady_clock::now();
        midi::MidiResult result = Service().OutLongMsg(handle, &buffer.header);
        // The service may finish with the buffer later: it stays until then.
        if (result == midi::MMSYSERR_NOERROR) {
            WaitFor([&] { return (buffer.header.dwFlags.load() & midi::MHDR_DONE) != 0; }, kSendBoundMs);
        }
        if (tookMs != nullptr) {
            *tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                          .count();
        }
        EXPECT_NE(buffer.header.dwFlags.load() & midi::MHDR_INQUEUE, midi::MHDR_INQUEUE)
            << "a buffer still held after the send bound";
        Service().OutUnprepareHeader(handle, &buffer.header);
        return result;
    }
    std::unique_ptr<ContractBench> m_bench;
};

// A short message comes as one MIM_DATA; a SysEx longer than a buffer comes in
// buffer-sized pieces, in order, each buffer marked done and out of the queue.
TEST_P(ServiceContract, InputArrivesWholeInBufferSizedPieces) {
    HostInput in(Service());
    ASSERT_TRUE(in.Open(InputIndex()));
    in.AddBuffers(8, 256);
    ASSERT_EQ(Service().InStart(in.Handle()), midi::MMSYSERR_NOERROR);
    const Bytes sysEx = SysEx(1000, 3);
    m_bench->PeerSend({0x90, 0x40, 0x7F});
    m_bench->PeerSend(sysEx);
    ASSERT_TRUE(WaitFor([&] { return in.Joined().size() >= sysEx.size(); }));
    const std::vector<HostInput::Call> calls = in.Calls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].message, midi::MIM_DATA);
    EXPECT_EQ(calls[0].param1, 0x7F4090u);
    const size_t pieces[] = {256, 256, 256, 232};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(calls[i + 1].message, midi::MIM_LONGDATA);
        EXPECT_EQ(calls[i + 1].bytes.size(), pieces[i]);
        EXPECT_EQ(calls[i + 1].flags & (midi::MHDR_DONE | midi::MHDR_INQUEUE), midi::MHDR_DONE);
    }
    EXPECT_EQ(in.Joined(), sysEx);
}

// Close refuses while buffers are queued; reset hands every one back, marked
// done with no bytes; the close then succeeds and the handle is gone.
TEST_P(ServiceContract, ResetAndCloseGiveEveryBufferBack) {
    HostInput in(Service());
    ASSERT_TRUE(in.Open(InputIndex()));
    in.AddBuffers(3, 64);
    ASSERT_EQ(Service().InStart(in.Handle()), midi::MMSYSERR_NOERROR);
    EXPECT_EQ(Service().InClose(in.Handle()), midi::MIDIERR_STILLPLAYING);
    EXPECT_EQ(Service().InUnprepareHeader(in.Handle(), &in.Buffers()[0]->header), midi::MIDIERR_STILLPLAYING);
    ASSERT_EQ(Service().InReset(in.Handle()), midi::MMSYSERR_NOERROR);
    const std::vector<HostInput::Call> calls = in.Calls();
    ASSERT_EQ(calls.size(), 3u) << "reset returns only once every buffer is back";
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].message, midi::MIM_LONGDATA);
        EXPECT_EQ(calls[i].param1, reinterpret_cast<uintptr_t>(&in.Buffers()[i]->header));
        EXPECT_TRUE(calls[i].bytes.empty());
        EXPECT_EQ(calls[i].flags & (midi::MHDR_DONE | midi::MHDR_INQUEUE), midi::MHDR_DONE);
    }
    // Input that arrives after the reset goes nowhere.
    m_bench->PeerSend({0x90, 0x40, 0x7F});
    platform::SleepRealMs(100);
    EXPECT_EQ(in.CallCount(), 3u);
    in.Close();
}

// While the peer keeps sending, a close may come at any moment: once it has
// returned, no callback runs for the handle, and the port opens again.
TEST_P(ServiceContract, NoCallbackAfterCloseReturns) {
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        uint8_t note = 0;
        while (!stop.load()) {
            m_bench->PeerSend({0x90, static_cast<uint8_t>(note++ & 0x7F), 0x7F});
            m_bench->PeerSend(SysEx(40, note));
            platform::SleepRealMs(1);
        }
    });
    int withInput = 0;
    // Ten rounds, and more (up to 200) until a close has met arriving input: on a
    // loaded machine the peer may not run within a short round.
    for (int round = 0; round < 10 || (withInput == 0 && round < 200); ++round) {
        HostInput in(Service());
        ASSERT_TRUE(in.Open(InputIndex())) << "round " << round;
        in.AddBuffers(4, 32);
        ASSERT_EQ(Service().InStart(in.Handle()), midi::MMSYSERR_NOERROR);
        platform::SleepRealMs(5 + (round % 10) * 3);
        in.Close();
        platform::SleepRealMs(20);
        EXPECT_EQ(in.CallsAfterClose(), 0) << "round " << round;
        if (in.CallCount() > 4) ++withInput;
    }
    stop = true;
    peer.join();
    EXPECT_GT(withInput, 0) << "the closes never met arriving input";
}

// A send returns within its bound, and the peer gets what was sent, whole and in
// order; a message the backend cannot carry is refused, never dropped in silence.
TEST_P(ServiceContract, SendsArriveWholeWithinTheBound) {
    midi::MidiHandle out = 0;
    ASSERT_GE(OutputIndex(), 0);
    ASSERT_EQ(Service().OutOpen(&out, static_cast<unsigned>(OutputIndex())), midi::MMSYSERR_NOERROR);
    std::vector<Bytes> messages = {SysEx(8, 1), SysEx(300, 2), SysEx(4000, 3)};
    if (m_bench->PeerMaxMessage() >= 15000) messages.push_back(SysEx(15000, 4));
    for (const Bytes& message : messages) {
        int64_t took = 0;
        EXPECT_EQ(Send(out, message, &took), midi::MMSYSERR_NOERROR);
        EXPECT_LT(took, kSendBoundMs);
    }
    ASSERT_TRUE(WaitFor([&] { return m_bench->PeerReceived().size() >= messages.size(); }));
    EXPECT_EQ(m_bench->PeerReceived(), messages);

    const Bytes huge = SysEx(64 * 1024, 5);
    int64_t took = 0;
    if (Send(out, huge, &took) == midi::MMSYSERR_NOERROR) {
        EXPECT_TRUE(WaitFor([&] { return m_bench->PeerReceived().size() > messages.size(); }))
            << "a send that succeeded never arrived";
        if (m_bench->PeerReceived().size() > messages.size()) {
            EXPECT_EQ(m_bench->PeerReceived().back(), huge);
        }
    }
    EXPECT_LT(took, kSendBoundMs);
    EXPECT_EQ(Service().OutClose(out), midi::MMSYSERR_NOERROR);
    EXPECT_EQ(Service().OutClose(out), midi::MMSYSERR_INVALHANDLE);
}

// Once a message is done, or its handle's close has returned, the service reads
// the caller's bytes no more: the caller builds its next message in the same
// buffer at once. A message cut by the close arrives as it was sent, or not at
// all; never with what the buffer held afterwards.
TEST_P(ServiceContract, TheCallersBytesAreNotReadOnceDoneOrClosed) {
    ASSERT_GE(OutputIndex(), 0);
    const auto index = static_cast<unsigned>(OutputIndex());
    const Bytes done = SysEx(300, 1);
    const Bytes cut = SysEx(300, 2);
    const Bytes later = SysEx(300, 3);
    const Bytes next = SysEx(40, 4);
    OutBuffer buffer(done);
    midi::MidiHandle out = 0;
    ASSERT_EQ(Service().OutOpen(&out, index), midi::MMSYSERR_NOERROR);
    ASSERT_EQ(Service().OutPrepareHeader(out, &buffer.header), midi::MMSYSERR_NOERROR);
    ASSERT_EQ(Service().OutLongMsg(out, &buffer.header), midi::MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitFor([&] { return (buffer.header.dwFlags.load() & midi::MHDR_DONE) != 0; }, kSendBoundMs));
    std::copy(later.begin(), later.end(), buffer.data.begin());
    EXPECT_EQ(Service().OutUnprepareHeader(out, &buffer.header), midi::MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitFor([&] { return !m_bench->PeerReceived().empty(); }));
    EXPECT_EQ(m_bench->PeerReceived().front(), done);

    std::copy(cut.begin(), cut.end(), buffer.data.begin());
    ASSERT_EQ(Service().OutPrepareHeader(out, &buffer.header), midi::MMSYSERR_NOERROR);
    ASSERT_EQ(Service().OutLongMsg(out, &buffer.header), midi::MMSYSERR_NOERROR);
    EXPECT_EQ(Service().OutClose(out), midi::MMSYSERR_NOERROR);
    std::copy(later.begin(), later.end(), buffer.data.begin());

    ASSERT_EQ(Service().OutOpen(&out, index), midi::MMSYSERR_NOERROR);
    EXPECT_EQ(Send(out, next), midi::MMSYSERR_NOERROR);
    ASSERT_TRUE(WaitFor([&] {
        const std::vector<Bytes> received = m_bench->PeerReceived();
        return !received.empty() && received.back() == next;
    }));
    const std::vector<Bytes> received = m_bench->PeerReceived();
    EXPECT_TRUE(received == (std::vector<Bytes>{done, cut, next}) || received == (std::vector<Bytes>{done, next}))
        << received.size() << " messages; the bytes written after the send went out: "
        << (std::find(received.begin(), received.end(), later) != received.end());
    EXPECT_EQ(Service().OutClose(out), midi::MMSYSERR_NOERROR);
}

// The peer goes: its ports leave the lists, a send on a handle still open fails
// within the bound, and the handles still close cleanly with no callback after.
TEST_P(ServiceContract, AVanishedPeerFailsSendsAndClosesCleanly) {
    HostInput in(Service());
    ASSERT_TRUE(in.Open(InputIndex()));
    in.AddBuffers(2, 64);
    ASSERT_EQ(Service().InStart(in.Handle()), midi::MMSYSERR_NOERROR);
    midi::MidiHandle out = 0;
    ASSERT_GE(OutputIndex(), 0);
    ASSERT_EQ(Service().OutOpen(&out, static_cast<unsigned>(OutputIndex())), midi::MMSYSERR_NOERROR);
    ASSERT_EQ(Send(out, SysEx(20, 1)), midi::MMSYSERR_NOERROR);

    m_bench->PeerVanish();
    EXPECT_TRUE(WaitFor([&] { return InputIndex() < 0 && OutputIndex() < 0; })) << "the ports stay listed";
    int64_t took = 0;
    EXPECT_NE(Send(out, SysEx(20, 2), &took), midi::MMSYSERR_NOERROR) << "a send to a device that has gone";
    EXPECT_LT(took, kSendBoundMs);
    EXPECT_EQ(Service().OutClose(out), midi::MMSYSERR_NOERROR);
    in.Close();
    EXPECT_EQ(in.CallsAfterClose(), 0);
}

// A port is open to one handle at a time; a bad index or handle is an error code.
TEST_P(ServiceContract, OneHandlePerPortAndErrorsAreCodes) {
    midi::MidiHandle first = 0;
    midi::MidiHandle second = 0;
    ASSERT_GE(OutputIndex(), 0);
    const auto index = static_cast<unsigned>(OutputIndex());
    ASSERT_EQ(Service().OutOpen(&first, index), midi::MMSYSERR_NOERROR);
    EXPECT_EQ(Service().OutOpen(&second, index), midi::MMSYSERR_ALLOCATED);
    HostInput in(Service());
    ASSERT_TRUE(in.Open(InputIndex()));
    HostInput again(Service());
    EXPECT_FALSE(again.Open(InputIndex()));
    EXPECT_EQ(Service().OutClose(first), midi::MMSYSERR_NOERROR);
    EXPECT_EQ(Service().OutOpen(&second, index), midi::MMSYSERR_NOERROR) << "free again once closed";
    EXPECT_EQ(Service().OutClose(second), midi::MMSYSERR_NOERROR);

    midi::MidiCaps caps;
    EXPECT_EQ(Service().OutGetDevCaps(Service().OutGetNumDevs(), &caps), midi::MMSYSERR_BADDEVICEID);
    EXPECT_NE(Service().OutOpen(&second, Service().OutGetNumDevs() + 5), midi::MMSYSERR_NOERROR);
    OutBuffer buffer(SysEx(8, 1));
    EXPECT_EQ(Service().OutLongMsg(0x7777, &buffer.header), midi::MMSYSERR_INVALHANDLE);
    EXPECT_EQ(Service().InStart(0x7777), midi::MMSYSERR_INVALHANDLE);
}

}  // namespace contract
