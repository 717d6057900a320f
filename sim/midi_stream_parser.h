#pragma once
#include <cstdint>
#include <functional>
#include <vector>

namespace sim {

// Cuts a raw MIDI byte stream (a USB MIDI device's raw file, say) into whole
// messages: a SysEx from F0 to F7, however many reads it spans; channel messages
// with their data bytes, running status included; system common messages. Real-
// time bytes (F8-FF) may come anywhere, even inside a SysEx: they are passed on
// alone and do not break what they interrupt. Stray data bytes are dropped.
class MidiStreamParser {
public:
    using Sink = std::function<void(std::vector<uint8_t> message)>;
    explicit MidiStreamParser(Sink sink) : m_sink(std::move(sink)) {}

    void Feed(const uint8_t* bytes, size_t length);

private:
    void StartMessage(uint8_t status);
    static int DataBytes(uint8_t status);  // -1: SysEx (until F7)

    Sink m_sink;
    std::vector<uint8_t> m_message;
    uint8_t m_runningStatus = 0;
    int m_expected = 0;  // data bytes still to come for m_message; -1 in a SysEx
};

}  // namespace sim
