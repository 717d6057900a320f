#include "engine/update_worker.h"

#include "engine/device_requests.h"
#include "engine/erase_write.h"
#include "engine/protocol_timing.h"
#include "platform/clock.h"

unsigned UpdateThreadProc(WorkerSession& d) {
    using Wait = WorkerSession::Wait;
    using Failure = WorkerSession::Failure;
    using Status = WorkerSession::Status;
    d.SetStep(0, static_cast<int>(d.m_regions.size()));

    d.SettleLateAnswers();
    if (IdentifyDevice(d) < 0) return 0;

    d.Open(kAnswerStatus);
    (void)d.SendFrame([](FrameSender& s) { return s.SendBegin(); });
    d.SetStatus(Status::Erasing);
    const Wait wait = d.WaitAnswer(kBeginTimeoutMs);
    if (wait == Wait::Closing) return 0;
    if (wait == Wait::TimedOut) {
        d.Exchange().NoteTimeOut(kBeginTimeoutMs);
        d.Fail(Failure::BeginTimeOut);
        return 0;
    }
    d.SetStatus(Status::Cleared);
    const int32_t status = d.ReplyStatus();
    if (status == kReplyNotInUpdateMode) {
        d.Fail(Failure::NotInUpdateMode);
        return 0;
    }
    if (status != kReplyOk) {
        d.Fail(Failure::TransferError);
        return 0;
    }

    platform::SleepMs(kProgramPauseMs);
    d.ProgrammingStarted();
    if (ProgramImages(d) < 0) return 0;  // already reported, or closing

    // No answer is awaited, but an end frame that did not go out is no completed update.
    const int ended = d.Sender().SendEnd();
    if (d.Closing()) return 0;
    if (ended != 0) {
        d.Fail(Failure::TransferError);
        return 0;
    }
    // The end and the busy flag in one step: a press queued behind it meets the
    // whole end state.
    d.Complete();
    return 0;
}
