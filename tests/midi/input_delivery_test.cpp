// The service beneath the port keeps what arrives until its thread has handed it
// to the host's buffers. A device that floods the host while that thread is held
// up (a slow callback, a loaded machine) must not grow this store without bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "midi/emulated_service.h"
#include "midi/input_limits.h"
#include "platform/clock.h"

namespace {

// A backend with one input whose messages arrive on the peer's own thread, as
// the system backends' come on JACK's process thread or the sequencer's reader
// thread, whatever the service thread is doing.
class PeerThreadService : public midi::EmulatedService {
public:
    PeerThreadService() { StartService(); }
    ~PeerThreadService() override { Shutdown(); }
    void PeerSend(midi::MidiHandle handle, std::vector<uint8_t> bytes) { Arrived(handle, std::move(bytes)); }

protected:
    unsigned CountPorts(Direction direction) override { return direction == Direction::In ? 1 : 0; }
    midi::MidiResult PortName(Direction direction, unsigned index, std::string* name) override {
        if (direction != Direction::In || index != 0) return midi::MMSYSERR_BADDEVICEID;
        *name = "MERQ TRV-62";
        return midi::MMSYSERR_NOERROR;
    }
    midi::MidiResult OpenInput(unsigned, midi::MidiHandle, std::unique_ptr<Link>* link) override {
        *link = std::make_unique<Link>();
        return midi::MMSYSERR_NOERROR;
    }
    void CloseInput(midi::MidiHandle, std::unique_ptr<Link>) override {}
    midi::MidiResult OpenOutput(unsigned, midi::MidiHandle, std::unique_ptr<Link>*) override {
        return midi::MMSYSERR_BADDEVICEID;
    }
    void CloseOutput(midi::MidiHandle, std::unique_ptr<Link>) override {}
    midi::MidiResult Send(midi::MidiHandle, Link&, midi::MIDIHDR*) override { return midi::MMSYSERR_ERROR; }
};

std::vector<uint8_t> SysEx(size_t length) {
    std::vector<uint8_t> bytes(length, 0x11);
    bytes.front() = 0xF0;
    bytes.back() = 0xF7;
    return bytes;
}

template <typename Done>
bool WaitReal(Done done, int64_t ms = 20000) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        platform::SleepRealMs(1);
    }
    return true;
}

// The host's end: one buffer, handed back after each message; the first
// callback waits until the test lets it go, as a service thread that falls behind.
struct SlowHost {
    explicit SlowHost(PeerThreadService& s) : service(s) {}
    PeerThreadService& service;
    std::vector<uint8_t> data = std::vector<uint8_t>(8192);
    midi::MIDIHDR header;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> entered{false};
    std::atomic<uint64_t> messages{0};

    static void Callback(midi::MidiHandle handle, unsigned message, uintptr_t instance, uintptr_t, uintptr_t) {
        auto* self = reinterpret_cast<SlowHost*>(instance);
        if (message != midi::MIM_LONGDATA || self->header.dwBytesRecorded == 0) return;
        self->entered = true;
        self->released.wait_for(std::chrono::seconds(30));
        ++self->messages;
        self->service.InPrepareHeader(handle, &self->header);
        self->service.InAddBuffer(handle, &self->header);
    }
};

TEST(ServiceInput, AFloodBehindASlowCallbackIsBoundedAndCounted) {
    struct Case {
        size_t length;
        uint64_t kept;  // held by the service while the callback is held up
    };
    // Small messages meet the count limit, large ones the byte limit.
    const Case cases[] = {{7, midi::kMaxQueuedMessages}, {8000, midi::kMaxQueuedBytes / 8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        PeerThreadService service;
        SlowHost host(service);
        host.header.lpData = host.data.data();
        host.header.dwBufferLength = static_cast<uint32_t>(host.data.size());
        midi::MidiHandle handle = 0;
        ASSERT_EQ(service.InOpen(&handle, 0, &SlowHost::Callback, reinterpret_cast<uintptr_t>(&host)), 0u);
        ASSERT_EQ(service.InPrepareHeader(handle, &host.header), 0u);
        ASSERT_EQ(service.InAddBuffer(handle, &host.header), 0u);
        ASSERT_EQ(service.InStart(handle), 0u);

        service.PeerSend(handle, SysEx(c.length));
        ASSERT_TRUE(WaitReal([&] { return host.entered.load(); }));
        const uint64_t flood = c.kept + 100;
        for (uint64_t i = 0; i < flood; ++i) service.PeerSend(handle, SysEx(c.length));
        EXPECT_EQ(service.DroppedInputCount(), 100u);

        host.release.set_value();
        EXPECT_TRUE(WaitReal([&] { return host.messages.load() == 1 + c.kept; }))
            << host.messages.load() << " delivered";
        platform::SleepRealMs(50);
        EXPECT_EQ(host.messages.load(), 1 + c.kept) << "nothing more than was kept";

        // With the store drained, input is kept again.
        service.PeerSend(handle, SysEx(c.length));
        EXPECT_TRUE(WaitReal([&] { return host.messages.load() == 2 + c.kept; }));
        EXPECT_EQ(service.DroppedInputCount(), 100u);
        EXPECT_EQ(service.InReset(handle), 0u);
        EXPECT_EQ(service.InClose(handle), 0u);
    }
}

}  // namespace
