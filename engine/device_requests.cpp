#include "engine/device_requests.h"

#include <cstring>
#include <mutex>

#include "engine/protocol_timing.h"

int IdentifyDevice(WorkerSession& session) {
    using Wait = WorkerSession::Wait;
    using Failure = WorkerSession::Failure;
    // One request with up to three frames: an answer to an earlier attempt,
    // also one that comes in the pause, is the device's identity as well.
    session.Open(kAnswerIdentity | kAnswerStatus);
    int attempt = 1;
    for (;; ++attempt) {
        if (session.SendFrame([](FrameSender& s) { return s.SendIdentityRequest(); }) != 0) {
            if (session.Closing()) return -1;
            session.Fail(Failure::CantOpenMidiOut);
            return -1;
        }
        Wait wait = session.WaitAnswer(kIdentityTimeoutMs);
        if (wait == Wait::Closing) return -1;
        if (wait == Wait::Answered) break;
        if (attempt == kIdentityAttempts) {
            session.Fail(Failure::IdentityTimeOut);
            return -1;
        }
        // The pause before the next attempt; an answer in it makes that attempt needless.
        wait = session.WaitAnswer(kIdentityPauseMs);
        if (wait == Wait::Closing) return -1;
        if (wait == Wait::Answered) break;
    }
    // After a repeat, the answer taken may be an earlier attempt's, late: the
    // newest attempt's own answer is on its way, and the begin frame waits for it.
    if (attempt > 1) (void)session.Exchange().Settle(kLateAnswerQuietMs);
    if (session.Closing()) return -1;
    int32_t status, family, model;
    {
        ReplyState& view = session.Exchange().State();
        std::lock_guard<platform::Mutex> lock(view.m_replyLock);
        status = view.m_replyStatus;
        family = view.m_familyCode;
        model = view.m_modelCode;
    }
    if (status == kReplyOk) {
        unitId = 0;
        session.ReportIdentity(family, model);
    }
    if (status != kReplyOk || family != kFamilyCode || model != kModelCode) {
        session.Fail(Failure::IllegalDevice);
        return -1;
    }
    return 0;
}

int ReadVersionField(WorkerSession& session, uint32_t address, uint8_t* out, WorkerSession::Failure onTimeOut,
                     WorkerSession::Failure onError) {
    using Wait = WorkerSession::Wait;
    session.Open(kAnswerRead | kAnswerStatus);
    const Wait wait =
        session.SendAndWait([address](FrameSender& s) { return s.SendRead(static_cast<int>(address), 4); },
                            kReadTimeoutMs);
    if (wait == Wait::Closing) return -1;
    if (wait == Wait::TimedOut) {
        session.Exchange().NoteTimeOut(kReadTimeoutMs);
        session.Fail(onTimeOut);
        return -1;
    }
    const bool single = session.Exchange().Quiet(kReadQuietMs);
    if (session.Closing()) return -1;
    int32_t status, count;
    {
        ReplyState& view = session.Exchange().State();
        std::lock_guard<platform::Mutex> lock(view.m_replyLock);
        status = view.m_replyStatus;
        count = g_readCount;
        std::memcpy(out, g_readBuffer, 4);
    }
    // A verified reply that brought fewer than the four bytes asked for is no
    // version; nor is one of two answers to a single read.
    if (!single || status != kReplyOk || count < 4) {
        session.Fail(onError);
        return -1;
    }
    return 0;
}
