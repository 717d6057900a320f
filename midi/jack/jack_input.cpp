#include "midi/jack/jack_input.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <cerrno>

namespace midi {

namespace {
bool LeftOut(uint8_t status) { return status == 0xF1 || status == 0xF8 || status == 0xFE; }

// Copies an event out of the port's buffer. The client that wrote it hands the
// buffer on through JACK's own wake-ups in shared memory, which ThreadSanitizer
// cannot see: where that client is in this process (tests), the copy would be
// reported as a race. The copy is the one place that reads the buffer, and it
// is not instrumented; nor is it turned into a call to memcpy, which would be.
#if defined(__GNUC__) && !defined(__clang__)
__attribute__((no_sanitize("thread"), optimize("no-tree-loop-distribute-patterns")))
#else
__attribute__((no_sanitize("thread")))
#endif
void CopyEvent(uint8_t* to, const uint8_t* from, size_t size) {
    for (size_t i = 0; i < size; ++i) to[i] = from[i];
}
}  // namespace

std::unique_ptr<JackInput> JackInput::Open(const std::string& clientName, const std::string& portName,
                                           Callback callback, void* user) {
    std::unique_ptr<JackInput> in(new JackInput);
    in->m_callback = callback;
    in->m_user = user;
    in->m_sysEx.reserve(kMaxSysExBytes);  // the process thread never allocates
    in->m_event.resize(kMaxSysExBytes);
    in->m_client = jack_client_open(clientName.c_str(), JackNoStartServer, nullptr);
    if (in->m_client == nullptr) return nullptr;
    in->m_port = jack_port_register(in->m_client, portName.c_str(), JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    if (in->m_port == nullptr) return nullptr;
    if (jack_set_process_callback(in->m_client, &JackInput::Process, in.get()) != 0) return nullptr;
    if (jack_activate(in->m_client) != 0) return nullptr;
    return in;
}

JackInput::~JackInput() {
    if (m_client != nullptr) {
        jack_deactivate(m_client);
        jack_client_close(m_client);
    }
}

bool JackInput::HasRunSince(uint32_t cycle) const {
    if (!m_ran.load(std::memory_order_acquire)) return false;
    // Frame counts wrap: compared as a distance.
    return static_cast<int32_t>(m_lastCycle.load(std::memory_order_relaxed) - cycle) >= 0;
}

std::string JackInput::FullName() const { return m_port == nullptr ? std::string() : jack_port_name(m_port); }

bool JackInput::Connect(const std::string& source) {
    const int result = jack_connect(m_client, source.c_str(), jack_port_name(m_port));
    return result == 0 || result == EEXIST;
}

int JackInput::Process(uint32_t frames, void* self) {
    auto* in = static_cast<JackInput*>(self);
    in->m_lastCycle.store(jack_last_frame_time(in->m_client), std::memory_order_relaxed);
    in->m_ran.store(true, std::memory_order_release);
    void* buffer = jack_port_get_buffer(in->m_port, frames);
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) != 0 || event.size == 0) continue;
        if (event.size > kMaxSysExBytes) {
            in->m_inSysEx = false;  // longer than any message of a device: dropped
            continue;
        }
        CopyEvent(in->m_event.data(), event.buffer, event.size);
        const uint8_t* bytes = in->m_event.data();
        const uint8_t status = bytes[0];
        // A system-exclusive message may come in parts: its start, then data
        // bytes, the last part ending in F7 (or F7 alone).
        const bool part = in->m_inSysEx && (status < 0x80 || status == 0xF7);
        if (status == 0xF0 || part) {
            if (status == 0xF0) in->m_sysEx.clear();
            if (in->m_sysEx.size() + event.size > kMaxSysExBytes) {
                in->m_inSysEx = false;  // longer than any message of a device: dropped
                in->m_sysEx.clear();
                continue;
            }
            in->m_sysEx.insert(in->m_sysEx.end(), bytes, bytes + event.size);
            in->m_inSysEx = bytes[event.size - 1] != 0xF7;
            if (!in->m_inSysEx) in->m_callback(in->m_sysEx.data(), in->m_sysEx.size(), in->m_user);
            continue;
        }
        if (status < 0x80) continue;  // the rest of a message cut off or dropped
        if (status < 0xF8) in->m_inSysEx = false;  // real-time messages may come between the parts
        if (!LeftOut(status)) in->m_callback(bytes, event.size, in->m_user);
    }
    return 0;
}

}  // namespace midi
