#pragma once
#include <cstdint>

#include "midi/midi_in_port.h"
#include "protocol/frame_sender.h"
#include "protocol/reply_state.h"

// Turns each message the device sends into reply state for the waiting worker,
// and answers the device's own requests at once. Runs on the receiver thread.
class ReplyDispatcher {
public:
    ReplyDispatcher(ReplyState& state, midi::MidiInPort& midiIn, FrameSender& sender)
        : m_state(state), m_midiIn(midiIn), m_sender(sender) {}

    // Handles every queued message, oldest first, and returns once a wait of
    // the input port (at most 100 ms) brings nothing.
    void DrainReplies();
    // One received message; never reads at or beyond b[length].
    void HandleMessage(const uint8_t* b, uint32_t length);

private:
    void HandleUpdateFrame(const uint8_t* b, uint32_t length);
    void HandleGeneralInformation(const uint8_t* b, uint32_t length);
    // Verifies a read reply whose data and CRC are all there, and appends its
    // data to g_readBuffer; returns the status it leaves.
    int32_t StoreReadReply(const uint8_t* b);
    void SetStatusAndSignal(int32_t status);

    ReplyState& m_state;
    midi::MidiInPort& m_midiIn;
    FrameSender& m_sender;
};
