// A port that the RtMidi service has just opened on JACK carries data from the
// first cycle after the open has returned: a device that answers at once must
// never lose its answer to a connection the server has not yet put into the
// graph it runs. The device here is a JACK client of the test's own whose every
// cycle is long (it works 3 ms of each 5.3 ms cycle), so that a connection made
// through the server almost always lands in the middle of a cycle, and which
// sends within the cycle in which it is asked to: the window is as wide as it
// gets. An open that returned before the graph held its connection lost all 20.
//
// The server must wait for the device, though. A client whose work outlasts the
// cycle, or a machine so loaded that the server gives up waiting for it, makes
// the server begin the next cycle while the device is still writing: the device
// then starts that cycle's work at once and clears its buffer before the input
// has read it, and the message is gone whatever the input did (measured with JACK's own API and no
// code of ours: 1 in 90 such answers lost beside a busy loop per core, with
// 1.3 ms cycles that the device's 3 ms always outlast). The cycle is long enough
// here for the device's work, and a round in which the server still moved on
// while the device wrote proves nothing about the open: it is shown, not
// counted, and another round is run in its place.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "midi/rtmidi/rtmidi_service.h"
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
    int Written() const { return m_written.load(); }
    // Whether the server was still in the cycle in which the device wrote when
    // the device's work for it ended (it waited for the device).
    bool LastWriteInOneCycle() const { return m_lastWriteInOneCycle.load(); }

private:
    static int Process(jack_nframes_t frames, void* self) {
        auto* device = static_cast<SlowCycleDevice*>(self);
        const jack_nframes_t cycle = jack_last_frame_time(device->m_client);
        void* buffer = jack_port_get_buffer(device->m_out, frames);
        jack_midi_clear_buffer(buffer);
        platform::SleepRealMs(3);
        if (device->m_send.exchange(false) && jack_midi_event_write(buffer, 0, kAnswer.data(), kAnswer.size()) == 0) {
            device->m_lastWriteInOneCycle = jack_last_frame_time(device->m_client) == cycle;
            device->m_written.fetch_add(1);
        }
        return 0;
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_out = nullptr;
    bool m_active = false;
    std::atomic<bool> m_send{false};
    std::atomic<int> m_written{0};
    std::atomic<bool> m_lastWriteInOneCycle{false};
};

// A device that counts the system-exclusive messages reaching its input.
class ListeningDevice {
public:
    ListeningDevice() {
        m_client = jack_client_open("Listening Device", JackNoStartServer, nullptr);
        if (m_client == nullptr) return;
        m_in = jack_port_register(m_client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        jack_set_process_callback(m_client, &ListeningDevice::Process, this);
        m_active = m_in != nullptr && jack_activate(m_client) == 0;
    }
    ~ListeningDevice() {
        if (m_client != nullptr) jack_client_close(m_client);
    }
    bool Ready() const { return m_active; }
    int Heard() const { return m_heard.load(); }

private:
    static int Process(jack_nframes_t frames, void* self) {
        auto* device = static_cast<ListeningDevice*>(self);
        void* buffer = jack_port_get_buffer(device->m_in, frames);
        const uint32_t count = jack_midi_get_event_count(buffer);
        for (uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) == 0 && event.size > 0 && event.buffer[0] == 0xF0) {
                device->m_heard.fetch_add(1);
            }
        }
        return 0;
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_in = nullptr;
    bool m_active = false;
    std::atomic<int> m_heard{0};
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
    midi::RtMidiService service(midi::RtMidiService::Backend::Jack);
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
    constexpr int kMostRounds = 60;
    int counted = 0;
    int lost = 0;
    for (int round = 0; counted < kRoundsCounted && round < kMostRounds; ++round) {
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
        // A lost answer never comes; a late one (a loaded machine) comes well
        // inside the 10 s a request waits, and costs no retry.
        const auto sent = std::chrono::steady_clock::now();
        const auto until = sent + std::chrono::seconds(5);
        while (host.Count() == 0 && std::chrono::steady_clock::now() < until) platform::SleepRealMs(1);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        const bool wrote = device.Written() > written;
        if (!wrote) {
            ADD_FAILURE() << "round " << round << ": the device did not get to write in 5 s";
        } else if (!device.LastWriteInOneCycle()) {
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
    EXPECT_EQ(counted, kRoundsCounted) << "in " << kMostRounds << " rounds, the server waited for the device in only "
                                       << counted;
    EXPECT_EQ(lost, 0) << lost << " of " << counted << " messages sent just after the open were lost";
}

TEST(JackFirstCycle, AnOutputClosedJustAfterItsLastSendStillDeliversIt) {
    ListeningDevice device;
    ASSERT_TRUE(device.Ready());
    midi::RtMidiService service(midi::RtMidiService::Backend::Jack);
    int index = -1;
    const unsigned count = service.OutGetNumDevs();
    for (unsigned i = 0; i < count; ++i) {
        midi::MidiCaps caps;
        if (service.OutGetDevCaps(i, &caps) == 0 && std::string(caps.szPname) == "Listening Device:in") {
            index = static_cast<int>(i);
        }
    }
    ASSERT_GE(index, 0);

    // The end frame of an update, sent at once after the open and closed at once
    // after the send. Each edge lost a few in a hundred before it was closed.
    std::vector<uint8_t> frame = {0xF0, 0x52, 0x00, 0x62, 0x04, 0xF7};
    constexpr int kRounds = 300;
    for (int round = 0; round < kRounds; ++round) {
        midi::MidiHandle handle = 0;
        ASSERT_EQ(service.OutOpen(&handle, static_cast<unsigned>(index)), 0u);
        midi::MIDIHDR header;
        header.lpData = frame.data();
        header.dwBufferLength = static_cast<uint32_t>(frame.size());
        ASSERT_EQ(service.OutPrepareHeader(handle, &header), 0u);
        ASSERT_EQ(service.OutLongMsg(handle, &header), 0u);
        ASSERT_EQ(service.OutUnprepareHeader(handle, &header), 0u);
        ASSERT_EQ(service.OutClose(handle), 0u);
    }
    // Whatever was delivered at all has arrived by now.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (device.Heard() < kRounds && std::chrono::steady_clock::now() < until) platform::SleepRealMs(1);
    platform::SleepRealMs(50);
    EXPECT_EQ(device.Heard(), kRounds) << kRounds - device.Heard() << " of " << kRounds
                                       << " last messages before a close were lost";
}

}  // namespace

// Cycles of 5.3 ms: longer than the device's work in each.
int main(int argc, char** argv) { return testing_support::RunWithJackServer(argc, argv, 256); }
