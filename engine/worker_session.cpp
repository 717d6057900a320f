#include "engine/worker_session.h"

#include <mutex>

#include "engine/protocol_timing.h"
#include "res/resource_ids.h"
#include "res/strings.h"

void WorkerSession::SettleLateAnswers() {
    // Most often the late answer came while the last error box was open.
    if (!m_exchange.LateAnswerOwed()) return;
    SetStatusText(texts::kWaitingForLateAnswer);
    m_exchange.WaitLateAnswer(kLateAnswerWaitMs);
    SetStatusText("");
}

void WorkerSession::Fail(int stringId, bool clearProgress) {
    ErrorBox(stringId);
    Finish(
        [this, clearProgress] {
            if (clearProgress) ClearProgress();
            RestoreIdleControls();
        },
        {DialogFeedback::Outcome::End::Failed, stringId});
}

void WorkerSession::Finish(const std::function<void()>& endState, DialogFeedback::Outcome outcome) {
    if (Closing()) return;
    m_feedback.RunAsOneStep([&] {
        // On the dialog thread, as the closing is: one of the two ends the operation.
        if (Closing() || !m_outcomePending.exchange(false)) return;
        endState();
        m_feedback.OperationEnded(outcome);
    });
}

void WorkerSession::BeginOperation() {
    std::lock_guard<platform::Mutex> lock(m_completionLock);
    m_completed.reset();
    m_outcomePending = true;
}

int WorkerSession::SendCompletingFrame(FunctionRef<int(FrameSender&)> send, DialogFeedback::Outcome outcome) {
    std::lock_guard<platform::Mutex> lock(m_completionLock);
    const int sent = SendFrame(send);
    if (sent == 0) m_completed = outcome;
    return sent;
}

void WorkerSession::EndByClosing() {
    std::lock_guard<platform::Mutex> lock(m_completionLock);
    if (m_outcomePending.exchange(false))
        m_feedback.OperationEnded(m_completed.value_or(DialogFeedback::Outcome{DialogFeedback::Outcome::End::Closing, 0}));
}

void WorkerSession::ReportNotStarted(int stringId) {
    if (!Closing()) m_feedback.OperationEnded({DialogFeedback::Outcome::End::Failed, stringId});
}

void WorkerSession::ReportIdentity(int32_t familyCode, int32_t modelCode) {
    if (!Closing()) m_feedback.DeviceIdentified(familyCode, modelCode);
}

void WorkerSession::ReportVersions(const DialogFeedback::AreaVersion (&areas)[3]) {
    if (!Closing()) m_feedback.VersionsRead(areas);
}

void WorkerSession::RestoreIdleControls() {
    if (Closing()) return;
    m_feedback.EnableControl(IDC_EXECUTE, true);
    m_feedback.EnableControl(IDC_RESCAN, true);
    m_busy = 0;
}

void WorkerSession::EnableExecute(bool enable) {
    if (Closing()) return;
    m_feedback.EnableControl(IDC_EXECUTE, enable);
}

void WorkerSession::ClearProgress() {
    if (Closing()) return;
    m_feedback.SetControlText(IDC_STEP_TEXT, "");
    m_feedback.SetControlText(IDC_STATUS_TEXT, "");
    m_feedback.SetProgressPos(0);
}

void WorkerSession::ErrorBox(int stringId) {
    if (Closing()) return;
    m_feedback.MessageBox(LoadResString(stringId), LoadResString(IDS_ERROR_CAPTION), DialogFeedback::BoxIcon::Error);
}

void WorkerSession::ShowReport(const char* text) {
    if (Closing()) return;
    m_feedback.MessageBox(text, texts::kVersionReportCaption, DialogFeedback::BoxIcon::Information);
}

void WorkerSession::SetStatusText(const char* text) {
    if (!Closing()) m_feedback.SetControlText(IDC_STATUS_TEXT, text);
}

void WorkerSession::SetStepText(const char* text) {
    if (!Closing()) m_feedback.SetControlText(IDC_STEP_TEXT, text);
}

void WorkerSession::SetProgressRange(int low, int high) {
    if (!Closing()) m_feedback.SetProgressRange(low, high);
}

void WorkerSession::SetProgressPos(int position) {
    if (!Closing()) m_feedback.SetProgressPos(position);
}
