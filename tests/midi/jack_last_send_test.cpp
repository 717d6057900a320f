// A message sent on a JACK output just after its open, and the output closed
// just after the send, reaches the device: the first send waits until the
// server runs the connection, and the close waits for the cycles that carry
// the message. Short cycles (1.3 ms), as the other JACK tests run, and 300
// rounds: a close that does not wait loses nearly every message; a first send
// that does not wait loses one or two of the 300 in about one run in three
// (4 of 11 runs, measured), so that fault shows only now and then.
#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "midi/jack/jack_service.h"
#include "platform/clock.h"
#include "tests/support/jack_test_main.h"

namespace {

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

TEST(JackLastSend, AnOutputOpenedSentAndClosedAtOnceDeliversItsMessage) {
    ListeningDevice device;
    ASSERT_TRUE(device.Ready());
    midi::JackService service;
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
    // after the send.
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

int main(int argc, char** argv) { return testing_support::RunWithJackServer(argc, argv); }
