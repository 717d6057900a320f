#include "engine/update_worker.h"

#include <cstdio>

#include "engine/device_requests.h"
#include "engine/erase_write.h"
#include "engine/protocol_timing.h"
#include "platform/clock.h"
#include "res/resource_ids.h"
#include "res/strings.h"

unsigned UpdateThreadProc(WorkerSession& d) {
    using Wait = WorkerSession::Wait;
    char step[32];
    std::snprintf(step, sizeof step, "0/%d", static_cast<int>(d.m_regions.size()));
    d.SetStepText(step);

    d.SettleLateAnswers();
    if (IdentifyDevice(d, true) < 0) return 0;

    d.Open(kAnswerStatus);
    (void)d.SendFrame([](FrameSender& s) { return s.SendBegin(); });
    d.SetStatusText(LoadResString(IDS_ERASING));
    const Wait wait = d.WaitAnswer(kBeginTimeoutMs);
    if (wait == Wait::Closing) return 0;
    if (wait == Wait::TimedOut) {
        d.Exchange().NoteTimeOut(kBeginTimeoutMs);
        d.Fail(IDS_TIMEOUT_2, true);
        return 0;
    }
    d.SetStatusText("");
    const int32_t status = d.ReplyStatus();
    if (status == kReplyNotInUpdateMode) {
        d.Fail(IDS_SET_UPDATE_MODE, true);
        return 0;
    }
    if (status != kReplyOk) {
        d.Fail(IDS_TRANSFER_ERROR, true);
        return 0;
    }

    platform::SleepMs(kProgramPauseMs);
    if (ProgramImages(d) < 0) return 0;  // already reported, or closing

    // No answer is awaited, but an end frame that did not go out is no completed update.
    const int ended = d.Sender().SendEnd();
    if (d.Closing()) return 0;
    if (ended != 0) {
        d.Fail(IDS_TRANSFER_ERROR, false);
        return 0;
    }
    // The whole end state at once: no press of "Execute" or "Rescan Device" can
    // come between the status, the controls and the busy flag.
    d.Finish(
        [&d] {
            d.SetStatusText(LoadResString(IDS_UPDATE_COMPLETED));
            d.RestoreIdleControls();
            d.EnableExecute(false);
        },
        {DialogFeedback::Outcome::End::Completed, IDS_UPDATE_COMPLETED});
    return 0;
}
