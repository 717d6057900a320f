#pragma once
#include <chrono>
#include <cstdint>

#include "midi/midi_in_port.h"
#include "protocol/frame_sender.h"
#include "protocol/reply_state.h"

// How soon the echo of an acknowledgement comes back on a looping line (real ms).
constexpr int64_t kAckEchoWindowMs = 500;

// Turns each message the device sends into reply state for the waiting worker,
// and answers the device's own requests at once. Runs on the receiver thread.
class ReplyDispatcher {
public:
    ReplyDispatcher(ReplyState& state, midi::MidiInPort& midiIn, FrameSender& sender)
        : m_state(state), m_midiIn(midiIn), m_sender(sender) {}

    // Handles every queued message, oldest first, and returns once a wait of
    // the input port (at most 100 ms) brings nothing.
    void DrainReplies();
    // One received message, the `sequence`-th to arrive on the port (see
    // ReplyState); never reads at or beyond b[length].
    void HandleMessage(const uint8_t* b, uint32_t length, uint64_t sequence);

private:
    // True when the message is the host's own frame coming back (see below).
    bool IsOwnEcho(const uint8_t* b, uint32_t length);
    // Under m_replyLock: whether an answer of `kind` that arrived as `sequence`
    // belongs to the waiting request; counts it either way.
    bool Belongs(uint32_t kind, uint64_t sequence);
    void HandleUpdateFrame(const uint8_t* b, uint32_t length, uint64_t sequence);
    void HandleGeneralInformation(const uint8_t* b, uint32_t length, uint64_t sequence);
    // Verifies a read reply whose data and CRC are all there, and appends its
    // data to g_readBuffer; returns the status it leaves.
    int32_t StoreReadReply(const uint8_t* b);
    void SetStatusAndSignal(int32_t status, uint64_t sequence);
    void SendAck();

    ReplyState& m_state;
    midi::MidiInPort& m_midiIn;
    FrameSender& m_sender;
    // Receiver thread only. Once the line has sent one of the host's data frames
    // back (a write, erase or read frame: no device sends those), each
    // acknowledgement the host sends comes back too, and reads like a status-0
    // answer: one identical message per acknowledgement sent within the last
    // kAckEchoWindowMs is dropped.
    bool m_lineEchoes = false;
    uint32_t m_ackEchoesDue = 0;
    std::chrono::steady_clock::time_point m_lastAckAt{};
};
