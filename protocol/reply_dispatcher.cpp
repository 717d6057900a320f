#include "protocol/reply_dispatcher.h"

#include "protocol/crc32.h"
#include "protocol/frames.h"
#include "protocol/seven_bit.h"

uint8_t g_readBuffer[kReadBufferSize];
int32_t g_readCount = 0;

void ReplyDispatcher::DrainReplies() {
    while (const midi::ReceivedMessage* message = m_midiIn.WaitForMessage()) {
        HandleMessage(message->m_pData, message->m_length);
        m_midiIn.PopMessage();
    }
}

void ReplyDispatcher::HandleMessage(const uint8_t* b, uint32_t length) {
    // A message too short for the bytes its kind reads counts as no handled kind.
    if (length < 5 || b[0] != frames::kSysExStart) return;
    if (b[1] == frames::kManufacturer) {
        HandleUpdateFrame(b, length);
    } else if (b[1] == frames::kUniversalNonRealTime && b[3] == frames::kGeneralInformation) {
        HandleGeneralInformation(b, length);
    }
}

void ReplyDispatcher::HandleUpdateFrame(const uint8_t* b, uint32_t length) {
    switch (b[4]) {
        case frames::kCmdStatus:
            if (length >= 6) SetStatusAndSignal(b[5]);
            return;
        case frames::kCmdBegin:
        case frames::kCmdEnd:
        case frames::kCmdDevice05:
            (void)m_sender.SendAck();  // a failed acknowledgement is neither repeated nor reported
            return;
        case frames::kCmdWrite:
            SetStatusAndSignal(kReplyOk);
            return;
        case frames::kCmdRead: {
            if (length < 6) return;
            const bool readReply = b[5] == frames::kReadReplyMarker;
            // A read reply's packed data and CRC, as its announced count implies, must be there.
            if (readReply && (length < 11 || 16u + static_cast<uint32_t>(PackedLength(Decode14(b + 9))) > length))
                return;
            {
                std::lock_guard<std::mutex> lock(m_state.m_replyLock);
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

void ReplyDispatcher::HandleGeneralInformation(const uint8_t* b, uint32_t length) {
    if (b[4] == frames::kIdentityRequestSubId) {
        (void)m_sender.SendSysEx(frames::IdentityReply, frames::kIdentityReplySize);
    } else if (b[4] == frames::kIdentityReplySubId && length >= 10) {
        {
            std::lock_guard<std::mutex> lock(m_state.m_replyLock);
            m_state.m_replyStatus = kReplyOk;
            m_state.m_familyCode = Decode14(b + 6);
            m_state.m_modelCode = Decode14(b + 8);
        }
        m_state.m_pReplyEvent.Set();
    }
}

void ReplyDispatcher::SetStatusAndSignal(int32_t status) {
    {
        std::lock_guard<std::mutex> lock(m_state.m_replyLock);
        m_state.m_replyStatus = status;
    }
    m_state.m_pReplyEvent.Set();
}
