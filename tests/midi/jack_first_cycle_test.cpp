// A port that the JACK service has just opened carries data from the
// first cycle after the open has returned: a device that answers at once must
// never lose its answer to a connection the server does not yet run, nor to
// the first cycle of the input's new client, which libjack runs without its
// process callback. The device is a JACK client of the test's own that works
// 3 ms in each 5.3 ms cycle, so that an open often returns while the device is
// at work, and that sends within the cycle in which it is asked to. An open
// that returns before the graph holds its connection loses nearly every answer
// here. The new client's first cycle costs an answer only when the server runs
// the client's activation and its connection from one cycle, which it seldom
// does (1 or 2 rounds in 3000 beside busy loops): these rounds rarely show it.
//
// The server must wait for the device, though. Around a change to its graph,
// on a loaded machine, the server at times begins the next cycle while a
// client is still at work in the last one: the device then writes into a cycle
// that has moved on and clears its buffer for the next at once, before any
// input has read it. Such a round proves nothing about the open: it is shown
// and not counted, and a few of them are allowed. The device's 3 ms of work
// fit in the server's cycle so that this stays rare.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "midi/jack/jack_service.h"
#include "platform/clock.h"
#include "tests/support/jack_test_main.h"

namespace {

const std::vector<uint8_t> kAnswer = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0x72, 0x00, 0x07, 0x00,
                                      0x01, 0x00, 0x00, 0x00, 0xF7};

class SlowCycleDevice {
public:
    SlowCycleDevice() {
        m_client = jack_client_open("Slow Cycle Device", JackNoStartServer, nullptr);
        if (m_client == nullptr) return;
        m_out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(m_client, &SlowCycleDevice::Process, this);
        m_active = m_out != nullptr && jack_activate(m_client) == 0;
    }
    ~SlowCycleDevice() {
        if (m_client != nullptr) jack_client_close(m_client);
    }
    bool Ready() const { return m_active; }
    // The message goes out within the cycle under way (or the next one, should
    // this cycle's work be over already).
    void SendNow() { m_send = true; }
    // A request the device has not taken yet is withdrawn.
    void Withdraw() { m_send = false; }
    int Written() const { return m_written.load(); }
    // Whether the server was still in the cycle in which the device wrote when
    // the write was done.
    bool LastWriteInItsCycle() const { return m_lastWriteInItsCycle.load(); }
    // The frame at which the cycle of the last write began, and the one at
    // which the server's cycle under way began.
    uint32_t LastWriteCycle() const { return m_lastWriteCycle.load(); }
    uint32_t CycleNow() const { return jack_last_frame_time(m_client); }
    uint32_t CycleFrames() const { return jack_get_buffer_size(m_client); }

private:
    static int Process(jack_nframes_t frames, void* self) {
        auto* device = static_cast<SlowCycleDevice*>(self);
        const jack_nframes_t cycle = jack_last_frame_time(device->m_client);
        void* buffer = jack_port_get_buffer(device->m_out, frames);
        jack_midi_clear_buffer(buffer);
        platform::SleepRealMs(3);
        if (device->m_send.exchange(false) && jack_midi_event_write(buffer, 0, kAnswer.data(), kAnswer.size()) == 0) {
            device->m_lastWriteInItsCycle = jack_last_frame_time(device->m_client) == cycle;
            device->m_lastWriteCycle = cycle;
            device->m_written.fetch_add(1);
        }
        return 0;
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_out = nullptr;
    bool m_active = false;
    std::atomic<bool> m_send{false};
    std::atomic<int> m_written{0};
    std::atomic<bool> m_lastWriteInItsCycle{false};
    std::atomic<uint32_t> m_lastWriteCycle{0};
};

struct Host {
    std::mutex mutex;
    std::vector<std::vector<uint8_t>> received;
    static void Callback(midi::MidiHandle, unsigned message, uintptr_t instance, uintptr_t param1, uintptr_t) {
        if (message != midi::MIM_LONGDATA) return;
        auto* header = reinterpret_cast<midi::MIDIHDR*>(param1);
        auto* self = reinterpret_cast<Host*>(instance);
        std::lock_guard<std::mutex> lock(self->mutex);
        if (header->dwBytesRecorded > 0) {
            self->received.emplace_back(header->lpData, header->lpData + header->dwBytesRecorded);
        }
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return received.size();
    }
};

TEST(JackFirstCycle, AnInputJustOpenedHearsADeviceThatSendsAtOnce) {
    SlowCycleDevice device;
    ASSERT_TRUE(device.Ready());
    midi::JackService service;
    int index = -1;
    const unsigned count = service.InGetNumDevs();
    for (unsigned i = 0; i < count; ++i) {
        midi::MidiCaps caps;
        if (service.InGetDevCaps(i, &caps) == 0 && std::string(caps.szPname) == "Slow Cycle Device:out") {
            index = static_cast<int>(i);
        }
    }
    ASSERT_GE(index, 0);

    constexpr int kRoundsCounted = 20;
    constexpr int kMostNotCounted = 3;
    int counted = 0;
    int notCounted = 0;
    int lost = 0;
    for (int round = 0; counted < kRoundsCounted && notCounted <= kMostNotCounted; ++round) {
        Host host;
        std::vector<uint8_t> data(256);
        midi::MIDIHDR header;
        header.lpData = data.data();
        header.dwBufferLength = static_cast<uint32_t>(data.size());
        midi::MidiHandle handle = 0;
        ASSERT_EQ(service.InOpen(&handle, static_cast<unsigned>(index), &Host::Callback,
                                 reinterpret_cast<uintptr_t>(&host)),
                  0u);
        ASSERT_EQ(service.InPrepareHeader(handle, &header), 0u);
        ASSERT_EQ(service.InAddBuffer(handle, &header), 0u);
        ASSERT_EQ(service.InStart(handle), 0u);
        const int written = device.Written();
        device.SendNow();
        // Heard, or lost: once the server has begun the second cycle after the
        // one the device wrote in, the input has read the message or never will,
        // and the service hands what it read on within milliseconds (1 s is
        // allowed, for a loaded machine). Whatever happens, 5 s end the round.
        const auto sent = std::chrono::steady_clock::now();
        std::chrono::steady_clock::time_point passed{};
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (host.Count() > 0 || now - sent > std::chrono::seconds(5)) break;
            if (device.Written() != written) {
                if (passed == std::chrono::steady_clock::time_point{}) {
                    if (device.CycleNow() - device.LastWriteCycle() >= 2 * device.CycleFrames()) passed = now;
                } else if (now - passed > std::chrono::seconds(1)) {
                    break;
                }
            }
            platform::SleepRealMs(1);
        }
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        device.Withdraw();
        if (device.Written() == written) {
            ADD_FAILURE() << "round " << round << ": the device did not get to write in 5 s";
        } else if (host.Count() == 0 && passed == std::chrono::steady_clock::time_point{}) {
            ADD_FAILURE() << "round " << round << ": the server's cycle stood still after the device wrote";
        } else if (!device.LastWriteInItsCycle()) {
            ++notCounted;
            std::printf("round %d: not counted: the server began its next cycle while the device was writing (%s)\n",
                        round, host.Count() == 0 ? "lost" : "heard");
        } else {
            ++counted;
            if (host.Count() == 0) {
                ++lost;
                ADD_FAILURE() << "round " << round << ": lost, though the server waited for the device";
            } else if (took.count() > 500) {
                std::printf("round %d: the answer came after %lld ms\n", round, static_cast<long long>(took.count()));
            }
        }
        EXPECT_LE(host.Count(), 1u);
        EXPECT_EQ(service.InReset(handle), 0u);
        EXPECT_EQ(service.InClose(handle), 0u);
    }
    std::printf("%d rounds counted, %d not counted\n", counted, notCounted);
    EXPECT_LE(notCounted, kMostNotCounted) << "the server moved on while the device was writing too often to judge";
    EXPECT_EQ(lost, 0) << lost << " of " << counted << " messages sent just after the open were lost";
}

}  // namespace

// Cycles of 5.3 ms: longer than the device's 3 ms of work in each.
int main(int argc, char** argv) { return testing_support::RunWithJackServer(argc, argv, 256); }
