#include "protocol/reply_dispatcher.h"

#include <cstring>

#include "protocol/crc32.h"
#include "protocol/frames.h"
#include "protocol/seven_bit.h"

uint8_t g_readBuffer[kReadBufferSize];
int32_t g_readCount = 0;

void ReplyDispatcher::DrainReplies() {
    while (const midi::ReceivedMessage* message = m_midiIn.WaitForMessage()) {
        HandleMessage(message->m_pData, message->m_length, message->m_sequence);
        m_midiIn.PopMessage();
    }
}

void ReplyDispatcher::HandleMessage(const uint8_t* b, uint32_t length, uint64_t sequence) {
    // A message too short for the bytes its kind reads counts as no handled kind.
    if (length < 5 || b[0] != frames::kSysExStart) return;
    if (IsOwnEcho(b, length)) return;
    if (b[1] == frames::kManufacturer) {
        HandleUpdateFrame(b, length, sequence);
    } else if (b[1] == frames::kUniversalNonRealTime && b[3] == frames::kGeneralInformation) {
        HandleGeneralInformation(b, length, sequence);
    }
}

bool ReplyDispatcher::IsOwnEcho(const uint8_t* b, uint32_t length) {
    if (m_sender.IsLastRequest(b, length)) {
        // The begin and end frames read like device commands 0x01 and 0x04; only
        // a longer frame proves that the line loops.
        if (length > frames::kBeginFrameSize) m_lineEchoes = true;
        return true;
    }
    if (length == frames::kIdentityReplySize && std::memcmp(b, frames::IdentityReply, length) == 0) return true;
    // The window is the line's own latency, real time whatever the clock's scale.
    if (m_ackEchoesDue > 0 && std::chrono::steady_clock::now() > m_lastAckAt + std::chrono::milliseconds(kAckEchoWindowMs))
        m_ackEchoesDue = 0;
    if (m_lineEchoes && m_ackEchoesDue > 0 && length == frames::kAckFrameSize) {
        uint8_t ack[frames::kAckFrameSize];
        (void)frames::BuildAckFrame(ack, unitId.load());
        if (std::memcmp(b, ack, length) == 0) {
            --m_ackEchoesDue;
            return true;
        }
    }
    return false;
}

void ReplyDispatcher::SendAck() {
    // A failed acknowledgement is neither repeated nor reported.
    // Counted even before the line is known to loop: the frame that proves it may
    // still be on its way back, ahead of this acknowledgement's echo.
    if (m_sender.SendAck() == 0) {
        ++m_ackEchoesDue;
        m_lastAckAt = std::chrono::steady_clock::now();
    }
}

bool ReplyDispatcher::Belongs(uint32_t kind, uint64_t sequence) {
    if ((m_state.m_expected & kind) == 0 || sequence <= m_state.m_requestMark) {
        ++m_state.m_absorbed;
        return false;
    }
    ++m_state.m_answers;
    return true;
}

void ReplyDispatcher::HandleUpdateFrame(const uint8_t* b, uint32_t length, uint64_t sequence) {
    switch (b[4]) {
        case frames::kCmdStatus:
            if (length >= 6) SetStatusAndSignal(b[5], sequence);
            return;
        case frames::kCmdBegin:
        case frames::kCmdEnd:
        case frames::kCmdDevice05:
            SendAck();
            return;
        case frames::kCmdWrite:
            SetStatusAndSignal(kReplyOk, sequence);
            return;
        case frames::kCmdRead: {
            if (length < 6) return;
            const bool readReply = b[5] == frames::kReadReplyMarker;
            // A read reply's packed data and CRC, as its announced count implies, must be there.
            if (readReply && (length < 11 || 16u + static_cast<uint32_t>(PackedLength(Decode14(b + 9))) > length))
                return;
            {
                std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
                // Only the read that asked for it gets a read reply's bytes.
                if (!Belongs(kAnswerRead, sequence)) return;
                // Any other frame with this command leaves "not verified", so that no
                // reader takes stale bytes for a verified read.
                m_state.m_replyStatus = readReply ? StoreReadReply(b) : kReplyReadNotVerified;
            }
            m_state.m_pReplyEvent.Set();
            return;
        }
        default:
            return;  // 0x03 and every other command are ignored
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

void ReplyDispatcher::HandleGeneralInformation(const uint8_t* b, uint32_t length, uint64_t sequence) {
    if (b[4] == frames::kIdentityRequestSubId) {
        (void)m_sender.SendSysEx(frames::IdentityReply, frames::kIdentityReplySize);
    } else if (b[4] == frames::kIdentityReplySubId && length >= 10) {
        {
            std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
            if (!Belongs(kAnswerIdentity, sequence)) return;
            m_state.m_replyStatus = kReplyOk;
            m_state.m_familyCode = Decode14(b + 6);
            m_state.m_modelCode = Decode14(b + 8);
        }
        m_state.m_pReplyEvent.Set();
    }
}

void ReplyDispatcher::SetStatusAndSignal(int32_t status, uint64_t sequence) {
    {
        std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
        if (!Belongs(kAnswerStatus, sequence)) return;
        m_state.m_replyStatus = status;
    }
    m_state.m_pReplyEvent.Set();
}
