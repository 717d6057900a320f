#include "sim/midi_stream_parser.h"

namespace sim {

int MidiStreamParser::DataBytes(uint8_t status) {
    if (status == 0xF0) return -1;
    if (status < 0xF0) {
        const uint8_t kind = status & 0xF0;
        return kind == 0xC0 || kind == 0xD0 ? 1 : 2;
    }
    switch (status) {
        case 0xF1:
        case 0xF3:
            return 1;
        case 0xF2:
            return 2;
        default:
            return 0;  // F6 and the undefined F4, F5
    }
}

void MidiStreamParser::StartMessage(uint8_t status) {
    m_message.assign(1, status);
    m_expected = DataBytes(status);
    // Channel messages set the running status; system common messages clear it.
    m_runningStatus = status < 0xF0 ? status : 0;
    if (m_expected == 0) {
        m_sink(std::move(m_message));
        m_message.clear();
    }
}

void MidiStreamParser::Feed(const uint8_t* bytes, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t byte = bytes[i];
        if (byte >= 0xF8) {
            m_sink({byte});  // real-time: on its own, interrupting nothing
            continue;
        }
        if (byte == 0xF7) {
            if (m_expected == -1) {
                m_message.push_back(byte);
                m_sink(std::move(m_message));
            }
            m_message.clear();
            m_expected = 0;
            continue;
        }
        if (byte & 0x80) {
            // A status byte ends an unfinished message (a SysEx cut short is dropped).
            StartMessage(byte);
            continue;
        }
        if (m_expected == -1) {
            m_message.push_back(byte);
        } else if (m_expected > 0) {
            m_message.push_back(byte);
            if (--m_expected == 0) {
                m_sink(std::move(m_message));
                m_message.clear();
            }
        } else if (m_runningStatus != 0) {
            StartMessage(m_runningStatus);
            m_message.push_back(byte);
            if (--m_expected == 0) {
                m_sink(std::move(m_message));
                m_message.clear();
            }
        }
    }
}

}  // namespace sim
