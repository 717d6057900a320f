/*
 * Carries MIDI messages from a sending thread to JACK's process thread through a lock-free ring
 * buffer. Send stores each message as a 4-byte length followed by its bytes, and Process takes
 * whole messages out in the same order and writes them to the port. The ring allows one writer and
 * one reader, so calls to Send must not overlap.
 */
#include "midi/jack/jack_output.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <cerrno>
#include <chrono>

#include "platform/clock.h"

namespace midi {

std::unique_ptr<JackOutput> JackOutput::Open(const std::string& clientName, const std::string& portName) {
    std::unique_ptr<JackOutput> out(new JackOutput);
    out->m_ring = jack_ringbuffer_create(kRingBytes);
    if (out->m_ring == nullptr) return nullptr;
    out->m_client = jack_client_open(clientName.c_str(), JackNoStartServer, nullptr);
    if (out->m_client == nullptr) return nullptr;
    out->m_port = jack_port_register(out->m_client, portName.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    if (out->m_port == nullptr) return nullptr;
    out->m_portName = portName;
    // From activation on, Process may run at any moment and uses the ring and the port without a
    // null check, so both exist by now.
    if (jack_set_process_callback(out->m_client, &JackOutput::Process, out.get()) != 0) return nullptr;
    if (jack_activate(out->m_client) != 0) return nullptr;
    return out;
}

JackOutput::~JackOutput() {
    if (m_client != nullptr) {
        jack_deactivate(m_client);
        jack_client_close(m_client);
    }
    if (m_ring != nullptr) jack_ringbuffer_free(m_ring);
}

std::string JackOutput::FullName() const { return m_port == nullptr ? std::string() : jack_port_name(m_port); }

bool JackOutput::Connect(const std::string& destination) {
    const int result = jack_connect(m_client, jack_port_name(m_port), destination.c_str());
    // An existing connection counts as success.
    return result == 0 || result == EEXIST;
}

bool JackOutput::DisconnectAll() { return jack_port_disconnect(m_client, m_port) == 0; }

bool JackOutput::Send(const uint8_t* data, size_t size, int64_t roomMs) {
    const uint32_t length = static_cast<uint32_t>(size);
    const size_t needed = sizeof length + size;
    if (size == 0 || needed > jack_ringbuffer_write_space(m_ring) + jack_ringbuffer_read_space(m_ring)) return false;
    const auto until = platform::Clock::RealDeadline(roomMs);
    while (jack_ringbuffer_write_space(m_ring) < needed) {
        if (platform::Clock::Now() >= until) return false;
        platform::SleepRealMs(1);
    }
    // The callback takes a message only once all its bytes are there.
    jack_ringbuffer_write(m_ring, reinterpret_cast<const char*>(&length), sizeof length);
    jack_ringbuffer_write(m_ring, reinterpret_cast<const char*>(data), size);
    return true;
}

bool JackOutput::Pending() const { return jack_ringbuffer_read_space(m_ring) > 0; }

int JackOutput::Process(uint32_t frames, void* self) {
    auto* out = static_cast<JackOutput*>(self);
    void* buffer = jack_port_get_buffer(out->m_port, frames);
    // Needed in every cycle, even with nothing to send, as the port's buffer may still hold old
    // events.
    jack_midi_clear_buffer(buffer);
    uint32_t length = 0;
    // Peeking leaves the length in the ring, so a message that must wait stays whole. For a
    // 10-byte message, 4 readable bytes are not enough; it is taken at 14.
    while (jack_ringbuffer_peek(out->m_ring, reinterpret_cast<char*>(&length), sizeof length) == sizeof length &&
           jack_ringbuffer_read_space(out->m_ring) >= sizeof length + length) {
        // Every event gets frame offset 0, which keeps the order that JACK requires.
        jack_midi_data_t* event = jack_midi_event_reserve(buffer, 0, length);
        if (event == nullptr && jack_midi_get_event_count(buffer) > 0) break;  // the rest goes next cycle
        jack_ringbuffer_read_advance(out->m_ring, sizeof length);
        // Refused by an empty buffer, the message would block all later ones if it stayed.
        if (event == nullptr) {
            jack_ringbuffer_read_advance(out->m_ring, length);  // larger than a cycle ever carries
            continue;
        }
        jack_ringbuffer_read(out->m_ring, reinterpret_cast<char*>(event), length);
    }
    return 0;
}

}  // namespace midi
