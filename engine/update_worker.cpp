#include <cstdio>

#include "engine/updater_core.h"
#include "res/resource_ids.h"
#include "res/strings.h"

// The "Execute" worker: identity, begin, erase and write the table's regions, end.
unsigned UpdaterCore::UpdateThreadProc(UpdaterCore* dialog) {
    UpdaterCore& d = *dialog;
    char step[32];
    std::snprintf(step, sizeof step, "0/%d", static_cast<int>(d.m_regions.size()));
    d.SetStepText(step);

    d.AbsorbStaleAnswers();
    if (d.IdentifyDevice(true) < 0) return 0;

    d.BeginRequest(kAnswerStatus);
    (void)d.m_sender.SendBegin();
    d.SetStatusText(LoadResString(IDS_ERASING));
    const Wait wait = d.WaitReply(kBeginTimeoutMs);
    if (wait == Wait::Closing) return 0;
    if (wait == Wait::TimedOut) {
        d.NoteUnanswered(1, kBeginTimeoutMs);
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
    if (d.ProgramImages() < 0) return 0;  // already reported, or closing

    // No answer is awaited, but an end frame that did not go out is no completed update.
    const int ended = d.m_sender.SendEnd();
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
