#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace midi {

// Turns the events a MIDI system delivers into the messages the port layer
// hands on. A system-exclusive message may come in parts (the ALSA sequencer
// passes a USB device's SysEx on in events of 256 bytes; a JACK bridge may send
// each part in a cycle of its own): its start with F0, then data bytes, the last
// part ending in F7 (or F7 alone). The parts are joined into one message.
// Real-time messages may come between the parts; timing clock, time code and
// active sensing are left out (the updater never reads them). A message longer
// than `maxBytes` is dropped without taking the next one with it.
//
// Allocates only in its constructor: it runs on JACK's process thread too.
// Not thread-safe: one reader per joiner.
class SysExJoiner {
public:
    static constexpr size_t kMaxSysExBytes = 65536;

    explicit SysExJoiner(size_t maxBytes = kMaxSysExBytes) : m_max(maxBytes) { m_message.reserve(maxBytes); }

    // One event as the system delivered it: a whole message, a part of a
    // system-exclusive message, or a short message. `emit(data, size)` is called
    // for each complete message, at once, with bytes valid only during the call.
    template <typename Emit>
    void Event(const uint8_t* data, size_t size, Emit&& emit) {
        if (size == 0) return;
        if (size > m_max) {
            m_inSysEx = false;  // longer than any message of a device: dropped
            return;
        }
        const uint8_t status = data[0];
        const bool part = m_inSysEx && (status < 0x80 || status == 0xF7);
        if (status == 0xF0 || part) {
            if (status == 0xF0) m_message.clear();
            if (m_message.size() + size > m_max) {
                m_inSysEx = false;  // longer than any message of a device: dropped
                m_message.clear();
                return;
            }
            m_message.insert(m_message.end(), data, data + size);
            m_inSysEx = data[size - 1] != 0xF7;
            if (!m_inSysEx) emit(m_message.data(), m_message.size());
            return;
        }
        if (status < 0x80 || status == 0xF7) return;  // the rest of a message cut off or dropped
        if (status < 0xF8) m_inSysEx = false;     // real-time messages may come between the parts
        if (!LeftOut(status)) emit(data, size);
    }

    // Forgets a message under way (a new connection begins).
    void Reset() {
        m_inSysEx = false;
        m_message.clear();
    }

    // Timing clock, time code and active sensing.
    static bool LeftOut(uint8_t status) { return status == 0xF1 || status == 0xF8 || status == 0xFE; }

private:
    const size_t m_max;
    std::vector<uint8_t> m_message;
    bool m_inSysEx = false;
};

}  // namespace midi
