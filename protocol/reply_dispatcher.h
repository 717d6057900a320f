#pragma once
#include <chrono>
#include <cstdint>

#include "midi/midi_in_port.h"
#include "protocol/frame_sender.h"
#include "protocol/reply_state.h"
#include "protocol/request_exchange.h"
#include "platform/clock.h"

// Turns each message the device sends into reply state for the waiting worker,
// and answers the device's own requests at once. Runs on the receiver thread.
class ReplyDispatcher {
public:
    ReplyDispatcher(ReplyState& state, RequestExchange& exchange, midi::MidiInPort& midiIn, FrameSender& sender)
        : m_state(state), m_exchange(exchange), m_midiIn(midiIn), m_sender(sender) {}

    // Handles every queued message, oldest first, and returns once a wait of
    // the input port (at most 100 ms) brings nothing.
    void DrainReplies();
    using TimePoint = std::chrono::steady_clock::time_point;
    // One received message, the `sequence`-th to arrive on the port, at
    // `arrivedAt` (now, where not given); never reads at or beyond b[length].
    void HandleMessage(const uint8_t* b, uint32_t length, uint64_t sequence, TimePoint arrivedAt);
    void HandleMessage(const uint8_t* b, uint32_t length, uint64_t sequence) {
        HandleMessage(b, length, sequence, platform::Clock::Now());
    }

private:
    void HandleUpdateFrame(const uint8_t* b, uint32_t length, uint64_t sequence, TimePoint now);
    void HandleGeneralInformation(const uint8_t* b, uint32_t length, uint64_t sequence, TimePoint now);
    // A host frame coming back (EchoFilter::IsEcho); the line is not quiet for it either.
    bool IsEcho(const uint8_t* b, uint32_t length, TimePoint now, bool evenUnproven = false);
    // A device's request: answered whatever it is, even the host's own frame
    // coming back (whose answer's echo is then dropped in its turn).
    void AnswerRequest(const uint8_t* b, uint32_t length, TimePoint now, const uint8_t* answer, int answerLength);
    // Verifies a read reply whose data and CRC are all there, and appends its
    // data to g_readBuffer; returns the status it leaves.
    int32_t StoreReadReply(const uint8_t* b);
    void SetStatusAndSignal(int32_t status, uint64_t sequence, TimePoint now);

    ReplyState& m_state;
    RequestExchange& m_exchange;
    midi::MidiInPort& m_midiIn;
    FrameSender& m_sender;
};
