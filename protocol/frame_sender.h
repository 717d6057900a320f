#pragma once
#include <atomic>
#include <cstdint>

#include "midi/midi_out_port.h"
#include "protocol/echo_filter.h"

// The buffer in which the worker thread assembles every update frame it sends.
// Only the worker writes it; the receiver thread builds its acknowledgements in
// a buffer of its own.
constexpr int kTxBufferSize = 65536;
extern uint8_t g_txBuffer[kTxBufferSize];

// The unit byte at offset 3 of every update frame the host sends: 0 for the
// whole run. Read by the receiver thread as well, hence atomic.
extern std::atomic<uint8_t> unitId;

// Builds the host's frames and sends them through the output port, one whole
// SysEx message at a time. Results: 0 sent, -1 not sent.
class FrameSender {
public:
    explicit FrameSender(midi::MidiOutPort& out) : m_midiOut(out) {}

    int SendSysEx(const uint8_t* bytes, int length);
    // Receiver thread: answers a device command.
    int SendAck();
    // Worker thread: these build in g_txBuffer.
    int SendBegin();
    int SendEnd();
    int SendWriteBlock(uint8_t unit, const uint8_t* data, int address, int n);
    int SendErase(uint8_t unit, int address, int size);
    int SendRead(int address, int count);
    // Worker thread: the identity request.
    int SendIdentityRequest();

    // Every frame sent (requests and answers alike), for telling its echo on a
    // looping line from the device's answers.
    EchoFilter& Echoes() { return m_echoes; }

private:
    midi::MidiOutPort& m_midiOut;
    EchoFilter m_echoes;
};
