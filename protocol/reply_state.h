#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/event.h"
#include "platform/sync.h"

// What the device's answers leave for the waiting worker. The receiver thread
// writes it under m_replyLock and then sets m_pReplyEvent.

// Values of m_replyStatus the host gives a meaning of its own.
constexpr int32_t kReplyOk = 0;
constexpr int32_t kReplyReadNotVerified = 1;
constexpr int32_t kReplyNotInUpdateMode = 11;
constexpr int32_t kReplyClosing = 255;
// An error answer whose own status a later success overwrote before the worker
// took it: a device error like any other.
constexpr int32_t kReplyErrorOverwritten = 254;

// Room for the largest read reply the 14-bit count allows, twice over.
constexpr int32_t kReadBufferSize = 32768;
// Data of the verified read replies since g_readCount was last set to 0.
extern uint8_t g_readBuffer[kReadBufferSize];
extern int32_t g_readCount;

// The kinds of answer a request takes as its reply (a bit mask).
constexpr uint32_t kAnswerStatus = 1;    // StatusReply or OkReply
constexpr uint32_t kAnswerRead = 2;      // ReadReply
constexpr uint32_t kAnswerIdentity = 4;  // the device's IdentityReply
constexpr uint32_t kAnswerAny = kAnswerStatus | kAnswerRead | kAnswerIdentity;

struct ReplyState {
    platform::AutoResetEvent m_pReplyEvent;
    int32_t m_replyStatus = 0;
    int32_t m_familyCode = 0;
    int32_t m_modelCode = 0;
    platform::Mutex m_replyLock;
    // Held across the closing check and the send of every frame the host sends
    // (a request, an answer to the device), and taken by the closing to set
    // m_closing: no frame goes out once the closing has begun. Taken before
    // m_replyLock, never while holding it. A send has a bound of its own, so the
    // closing waits at most that long.
    platform::Mutex m_sendGate;
    // Set when the dialog closes. Kept apart from m_replyStatus, so that a device
    // that answers with status 255 is reported as the device error it is rather
    // than taken for the dialog closing.
    std::atomic<bool> m_closing{false};
};
