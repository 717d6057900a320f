#include "engine/device_requests.h"

#include <cstring>
#include <mutex>

#include "engine/protocol_timing.h"

using Failure = WorkerSession::Failure;

int IdentifyDevice(WorkerSession& session) {
    // One request with up to three frames: an answer to an earlier attempt,
    // also one that comes in the pause, is the device's identity as well. After
    // a repeat, the answer taken may be an earlier attempt's, late: the newest
    // attempt's own answer is on its way, and the begin frame waits for it. A
    // later operation's identity answer is the device's identity all the same:
    // nothing is owed.
    const RequestRule rule{.answers = kAnswerIdentity | kAnswerStatus,
                           .timeoutMs = kIdentityTimeoutMs,
                           .retry = RequestRule::Retry::SendAgainOnSilence,
                           .maxFrames = kIdentityAttempts,
                           .pauseMs = kIdentityPauseMs,
                           .onTimeOut = Failure::IdentityTimeOut,
                           .onSendFailed = Failure::CantOpenMidiOut,
                           .owesLateAnswer = false,
                           .settleMs = kLateAnswerQuietMs};
    const RequestResult identity =
        MakeRequest(session, rule, [](FrameSender& s) { return s.SendIdentityRequest(); });
    // Two answers to one identity request (in doubt) name the device all the same.
    if (identity.end == RequestEnd::Ended) return -1;
    int32_t family, model;
    {
        ReplyState& view = session.Exchange().State();
        std::lock_guard<platform::Mutex> lock(view.m_replyLock);
        family = view.m_familyCode;
        model = view.m_modelCode;
    }
    if (identity.end != RequestEnd::Refused) {
        unitId = 0;
        session.ReportIdentity(family, model);
    }
    if (identity.end == RequestEnd::Refused || family != kFamilyCode || model != kModelCode) {
        session.Fail(Failure::IllegalDevice);
        return -1;
    }
    return 0;
}

RequestEnd ReadVersionField(WorkerSession& session, uint32_t address, uint8_t* out, Failure onTimeOut,
                            Failure onError) {
    // A second answer to one read, taken for the next, would show one area's
    // bytes for another's.
    const RequestRule rule{.answers = kAnswerRead | kAnswerStatus,
                           .timeoutMs = kReadTimeoutMs,
                           .onTimeOut = onTimeOut,
                           .onError = onError,
                           .quietMs = kReadQuietMs};
    const RequestResult read =
        MakeRequest(session, rule, [address](FrameSender& s) { return s.SendRead(static_cast<int>(address), 4); });
    if (read.end != RequestEnd::Accepted) return read.end;
    int32_t count;
    {
        ReplyState& view = session.Exchange().State();
        std::lock_guard<platform::Mutex> lock(view.m_replyLock);
        count = g_readCount;
        std::memcpy(out, g_readBuffer, 4);
    }
    // A verified reply that brought fewer than the four bytes asked for is no version.
    if (count < 4) {
        session.Fail(onError);
        return RequestEnd::Ended;
    }
    return RequestEnd::Accepted;
}
