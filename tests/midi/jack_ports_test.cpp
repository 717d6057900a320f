// The JACK service's input, against a device client that sends each event of a
// sequence in a cycle of its own, as a bridge from the ALSA sequencer does with
// a long system-exclusive message: parts are joined, real-time messages between
// them are left out, a message longer than any device sends is dropped without
// taking the next one with it (the joining itself: sysex_joiner_test.cpp).
#include <jack/jack.h>
#include <jack/midiport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "midi/jack/jack_service.h"
#include "platform/clock.h"
#include "tests/support/jack_test_main.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Plays a scripted sequence out of a JACK port. The test thread hands a list over in Send, and
// JACK's process thread takes one entry from it per cycle; m_mutex guards the list and the
// position they share. Check Ready before any other call: Connected reads m_out, which stays null
// when the client or the port could not be had.
class SequenceDevice {
public:
    SequenceDevice() {
        m_client = jack_client_open("Sequence Device", JackNoStartServer, nullptr);
        if (m_client == nullptr) return;
        m_out = jack_port_register(m_client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(m_client, &SequenceDevice::Process, this);
        // Activation comes last because JACK takes a process callback only on an inactive client,
        // and cycles may start as soon as it succeeds.
        m_active = m_out != nullptr && jack_activate(m_client) == 0;
    }
    ~SequenceDevice() {
        // Closing here, in the destructor's body, ends the cycles while the mutex and the list
        // that Process uses still exist.
        if (m_client != nullptr) jack_client_close(m_client);
    }
    bool Ready() const { return m_active; }
    bool Connected() const { return jack_port_connected(m_out) > 0; }
    // Sends the events, one per cycle; returns once the last has gone out.
    bool Send(std::vector<Bytes> events) {
        {
            // The list and its position change under one lock, so no cycle can apply the old
            // position to the new list.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events = std::move(events);
            m_next = 0;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Process holds the lock until it returns, so a position at the end means the last
                // event is already in the port's buffer. An empty list succeeds at once.
                if (m_next == m_events.size()) return true;
            }
            if (std::chrono::steady_clock::now() >= until) return false;
            platform::SleepRealMs(1);
        }
    }

private:
    static int Process(jack_nframes_t frames, void* self) {
        auto* device = static_cast<SequenceDevice*>(self);
        void* buffer = jack_port_get_buffer(device->m_out, frames);
        // JACK wants an output MIDI buffer cleared in every cycle before it is written; a cycle
        // with nothing to send thus leaves it empty.
        jack_midi_clear_buffer(buffer);
        // The process thread must not wait for the test thread: when Send holds the lock, this
        // cycle sends nothing and the event goes out in a later one.
        std::unique_lock<std::mutex> lock(device->m_mutex, std::try_to_lock);
        if (lock.owns_lock() && device->m_next < device->m_events.size()) {
            const Bytes& event = device->m_events[device->m_next++];
            jack_midi_event_write(buffer, 0, event.data(), event.size());
        }
        return 0;
    }

    jack_client_t* m_client = nullptr;
    jack_port_t* m_out = nullptr;
    bool m_active = false;
    std::mutex m_mutex;
    std::vector<Bytes> m_events;
    size_t m_next = 0;
};

// The host's end: every message the service hands over (a short one as the
// service packs it), each buffer handed back at once.
struct Heard {
    std::mutex mutex;
    std::vector<Bytes> messages;
    // Must be set before the input is opened, since Callback uses it for every filled buffer.
    midi::MidiService* service = nullptr;
    // Length of a short message, status byte included. For example 0xC5 & 0xE0 is 0xC0, so a
    // program change has 2 bytes; 0xF8 has 1 and 0x90 has 3.
    static size_t ShortLength(uint8_t status) {
        if (status >= 0xF4 || status == 0xF6) return 1;
        if ((status & 0xE0) == 0xC0 || status == 0xF1 || status == 0xF3) return 2;
        return 3;
    }
    // A message of any other kind is recorded as an empty entry, so one arriving during a case
    // makes its comparison fail.
    static void Callback(midi::MidiHandle handle, unsigned message, uintptr_t instance, uintptr_t param1, uintptr_t) {
        auto* heard = reinterpret_cast<Heard*>(instance);
        Bytes bytes;
        if (message == midi::MIM_DATA) {
            // The status is in the lowest byte: 0x7F4090 unpacks to 90 40 7F.
            for (size_t i = 0; i < ShortLength(param1 & 0xFF); ++i) bytes.push_back((param1 >> (8 * i)) & 0xFF);
        } else if (message == midi::MIM_LONGDATA) {
            auto* header = reinterpret_cast<midi::MIDIHDR*>(param1);
            if (header->dwBytesRecorded == 0) return;  // handed back by a reset
            // Copied before the buffer is queued again, because the service may then refill it.
            bytes.assign(header->lpData, header->lpData + header->dwBytesRecorded);
            heard->service->InPrepareHeader(handle, header);
            heard->service->InAddBuffer(handle, header);
        }
        std::lock_guard<std::mutex> lock(heard->mutex);
        heard->messages.push_back(std::move(bytes));
    }
    std::vector<Bytes> Take() {
        std::lock_guard<std::mutex> lock(mutex);
        // Moving the vector out leaves it empty, so each case sees only its own messages.
        return std::move(messages);
    }
};

Bytes Data(size_t count, uint8_t value) { return Bytes(count, value); }

struct Case {
    const char* name;
    std::vector<Bytes> events;
    std::vector<Bytes> expected;
};

std::vector<Case> Cases() {
    Bytes longStart = {0xF0};
    longStart.insert(longStart.end(), 9999, 0x11);
    std::vector<Bytes> tooLong = {longStart};
    for (int i = 0; i < 7; ++i) tooLong.push_back(Data(10000, 0x22));
    // Ends the overlong message at 10000 + 7 * 10000 + 2 = 80002 bytes; the complete message after
    // it is the only one expected.
    tooLong.push_back({0x33, 0xF7});
    tooLong.push_back({0xF0, 0x7E, 0x06, 0xF7});
    // In the cut-off case the note-on discards the open F0 01, so the later 02 F7 belongs to no
    // message and is dropped too.
    return {
        {"whole", {{0xF0, 0x01, 0x02, 0xF7}}, {{0xF0, 0x01, 0x02, 0xF7}}},
        {"in parts, F7 alone", {{0xF0, 0x01, 0x02}, {0x03, 0x04}, {0xF7}}, {{0xF0, 0x01, 0x02, 0x03, 0x04, 0xF7}}},
        {"in parts, clock and sensing between",
         {{0xF0, 0x01}, {0xF8}, {0xFE}, {0x02, 0xF7}},
         {{0xF0, 0x01, 0x02, 0xF7}}},
        {"short messages; clock, time code and sensing left out",
         {{0x90, 0x40, 0x7F}, {0xF8}, {0xF1, 0x10}, {0xFE}, {0xC0, 0x05}},
         {{0x90, 0x40, 0x7F}, {0xC0, 0x05}}},
        {"a message cut off by another status", {{0xF0, 0x01}, {0x90, 0x40, 0x7F}, {0x02, 0xF7}}, {{0x90, 0x40, 0x7F}}},
        {"longer than any device sends, then a short one", tooLong, {{0xF0, 0x7E, 0x06, 0xF7}}},
    };
}

TEST(JackInputPort, JoinsPartsAndLeavesOutWhatTheUpdaterNeverReads) {
    SequenceDevice device;
    ASSERT_TRUE(device.Ready());
    midi::JackService service;
    Heard heard;
    heard.service = &service;
    int index = -1;
    for (unsigned i = 0; i < service.InGetNumDevs(); ++i) {
        midi::MidiCaps caps;
        if (service.InGetDevCaps(i, &caps) == 0 && std::string(caps.szPname) == "Sequence Device:out") {
            index = static_cast<int>(i);
        }
    }
    ASSERT_GE(index, 0);
    midi::MidiHandle handle = 0;
    ASSERT_EQ(service.InOpen(&handle, static_cast<unsigned>(index), &Heard::Callback, reinterpret_cast<uintptr_t>(&heard)),
              0u);
    // The service is given pointers into both vectors, so neither may be resized while the input
    // is open.
    std::vector<Bytes> data(4, Bytes(1024));
    std::vector<midi::MIDIHDR> headers(data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        headers[i].lpData = data[i].data();
        headers[i].dwBufferLength = static_cast<uint32_t>(data[i].size());
        ASSERT_EQ(service.InPrepareHeader(handle, &headers[i]), 0u);
        ASSERT_EQ(service.InAddBuffer(handle, &headers[i]), 0u);
    }
    ASSERT_EQ(service.InStart(handle), 0u);
    ASSERT_TRUE(device.Connected()) << "the open returns once the connection runs";

    for (const Case& c : Cases()) {
        ASSERT_TRUE(device.Send(c.events)) << c.name;
        platform::SleepRealMs(50);  // the last event is read within a cycle of its sending
        EXPECT_EQ(heard.Take(), c.expected) << c.name;
    }
    // The reset hands the queued buffers back before the close, and both come before the buffers
    // go out of scope.
    EXPECT_EQ(service.InReset(handle), 0u);
    EXPECT_EQ(service.InClose(handle), 0u);
}

}  // namespace

// The device is opened with JackNoStartServer and would not start a server itself, so the tests
// need one running around them.
int main(int argc, char** argv) { return testing_support::RunWithJackServer(argc, argv); }
