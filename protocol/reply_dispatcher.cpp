#include "protocol/reply_dispatcher.h"

#include <mutex>

#include <cstring>

#include "protocol/crc32.h"
#include "protocol/frames.h"
#include "protocol/seven_bit.h"

uint8_t g_readBuffer[kReadBufferSize];
int32_t g_readCount = 0;

void ReplyDispatcher::DrainReplies() {
    while (const midi::ReceivedMessage* message = m_midiIn.WaitForMessage()) {
        HandleMessage(message->m_pData, message->m_length, message->m_sequence, message->m_arrivedAt);
        m_exchange.NoteHandled(message->m_sequence);
        m_midiIn.PopMessage();
    }
}

void ReplyDispatcher::HandleMessage(const uint8_t* b, uint32_t length, uint64_t sequence, TimePoint arrivedAt) {
    // A message too short for the bytes its kind reads counts as no handled kind.
    if (length < 5 || b[0] != frames::kSysExStart) return;
    // Judged by when it came, not when its turn came: an echo handled late on a
    // loaded machine is still an echo, and is not taken for an answer.
    const TimePoint now = arrivedAt;
    if (b[1] == frames::kManufacturer) {
        HandleUpdateFrame(b, length, sequence, now);
    } else if (b[1] == frames::kUniversalNonRealTime && b[3] == frames::kGeneralInformation) {
        HandleGeneralInformation(b, length, sequence, now);
    }
}

bool ReplyDispatcher::IsEcho(const uint8_t* b, uint32_t length, TimePoint now, bool evenUnproven) {
    if (!m_sender.Echoes().IsEcho(b, length, now, evenUnproven)) return false;
    // Not taken, but the line was not quiet: the device's own answer may read
    // exactly like a host frame coming back.
    m_exchange.NoteEcho(now);
    return true;
}

void ReplyDispatcher::AnswerRequest(const uint8_t* b, uint32_t length, TimePoint now, const uint8_t* answer,
                                    int answerLength) {
    m_sender.Echoes().NoteRequest(b, length, now);
    // Nothing more goes out once the dialog is closing.
    std::lock_guard<platform::Mutex> gate(m_state.m_sendGate);
    if (m_state.m_closing.load()) return;
    // A failed answer is neither repeated nor reported.
    (void)m_sender.SendSysEx(answer, answerLength);
}

void ReplyDispatcher::HandleUpdateFrame(const uint8_t* b, uint32_t length, uint64_t sequence, TimePoint now) {
    switch (b[4]) {
        case frames::kCmdStatus:
            if (length < 6 || IsEcho(b, length, now)) return;
            SetStatusAndSignal(b[5], sequence, now);
            return;
        case frames::kCmdBegin:
        case frames::kCmdEnd:
        case frames::kCmdDevice05: {
            uint8_t ack[frames::kAckFrameSize];
            AnswerRequest(b, length, now, ack, frames::BuildAckFrame(ack, unitId.load()));
            return;
        }
        case frames::kCmdWrite:
            if (IsEcho(b, length, now)) return;
            SetStatusAndSignal(kReplyOk, sequence, now);
            return;
        case frames::kCmdRead: {
            if (length < 6) return;
            const bool readReply = b[5] == frames::kReadReplyMarker;
            // A read reply's packed data and CRC, as its announced count implies, must be there.
            if (readReply && (length < 11 || 16u + static_cast<uint32_t>(PackedLength(Decode14(b + 9))) > length))
                return;
            // The host's read frame (sub-command byte 0x30 at offset 5) coming back.
            if (IsEcho(b, length, now, true)) return;
            {
                std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
                // Only the read that asked for it gets a read reply's bytes.
                const bool counts = m_exchange.Accept(kAnswerRead, true, sequence, now);
                // Any other frame with this command leaves "not verified", so that no
                // reader takes stale bytes for a verified read.
                if (counts) m_state.m_replyStatus = readReply ? StoreReadReply(b) : kReplyReadNotVerified;
            }
            m_state.m_pReplyEvent.Set();
            return;
        }
        default:
            // 0x03 and every other command are ignored; the host's erase frame
            // coming back still shows that the line loops.
            m_sender.Echoes().NoteRequest(b, length, now);
            return;
    }
}

int32_t ReplyDispatcher::StoreReadReply(const uint8_t* b) {
    if (b[6] != frames::kReadSubCommand) return kReplyReadNotVerified;
    const int d = Decode14(b + 9);
    const int w = PackedLength(d);
    if (g_readCount < 0 || d > kReadBufferSize - g_readCount) return kReplyReadNotVerified;  // would not fit
    uint8_t* destination = g_readBuffer + g_readCount;
    Unpack7(destination, b + 11, w);
    if (Crc32(destination, static_cast<unsigned>(d)) != Decode35(b + 11 + w)) return kReplyReadNotVerified;
    g_readCount += d;
    return kReplyOk;
}

void ReplyDispatcher::HandleGeneralInformation(const uint8_t* b, uint32_t length, uint64_t sequence,
                                               TimePoint now) {
    if (b[4] == frames::kIdentityRequestSubId) {
        AnswerRequest(b, length, now, frames::IdentityReply, frames::kIdentityReplySize);
    } else if (b[4] == frames::kIdentityReplySubId && length >= 10) {
        // The host's own identity reply coming back names no device: always its echo.
        const bool hostsOwn = length == frames::kIdentityReplySize &&
                              std::memcmp(b, frames::IdentityReply, frames::kIdentityReplySize) == 0;
        if (IsEcho(b, length, now, hostsOwn)) return;
        {
            std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
            if (m_exchange.Accept(kAnswerIdentity, true, sequence, now)) {
                m_state.m_replyStatus = kReplyOk;
                m_state.m_familyCode = Decode14(b + 6);
                m_state.m_modelCode = Decode14(b + 8);
            }
        }
        m_state.m_pReplyEvent.Set();
    }
}

void ReplyDispatcher::SetStatusAndSignal(int32_t status, uint64_t sequence, TimePoint now) {
    {
        std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
        if (m_exchange.Accept(kAnswerStatus, status == kReplyOk, sequence, now)) m_state.m_replyStatus = status;
    }
    // Also for an answer that counted for no request: a worker waiting for late
    // answers counts it.
    m_state.m_pReplyEvent.Set();
}
