/*
 * Passes a worker's reports on to the front end's events, dropping them once the dialog is
 * closing, and sees that an operation's outcome is handed over once. BeginOperation marks an
 * outcome as owed; Finish and EndByClosing both take that mark with an exchange, and only the one
 * that finds it set sends Ended.
 */
#include "engine/worker_session.h"

#include <mutex>

#include "engine/protocol_timing.h"

using End = OperationEvents::Outcome::End;

void WorkerSession::SettleLateAnswers() {
    // Most often the late answer came while the last error box was open.
    if (!m_exchange.LateAnswerOwed()) return;
    SetStatus(Status::WaitingForLateAnswer);
    m_exchange.WaitLateAnswer(kLateAnswerWaitMs);
    SetStatus(Status::Cleared);
}

void WorkerSession::SetStep(int number, int count) {
    if (!Closing()) m_events.StepChanged(number, count);
}

void WorkerSession::SetStatus(Status status, int offset, int total) {
    if (!Closing()) m_events.StatusChanged(status, offset, total);
}

void WorkerSession::ProgressStarted(Phase phase, int total) {
    if (!Closing()) m_events.ProgressStarted(phase, total);
}

void WorkerSession::Progress(Phase phase, int done, int total) {
    if (!Closing()) m_events.Progress(phase, done, total);
}

void WorkerSession::ProgrammingStarted() {
    if (!Closing()) m_events.ProgrammingStarted();
}

void WorkerSession::ReportIdentity(int32_t familyCode, int32_t modelCode) {
    if (!Closing()) m_events.DeviceIdentified(familyCode, modelCode);
}

void WorkerSession::ReportVersions(const OperationEvents::AreaVersion (&areas)[3]) {
    if (!Closing()) m_events.VersionsRead(areas);
}

void WorkerSession::Fail(Failure failure) {
    if (Closing()) return;
    m_events.Failed(failure);  // returns once the user has read it
    Finish({End::Failed, failure});
}

void WorkerSession::Complete() { Finish({End::Completed, Failure::None}); }

void WorkerSession::BeginOperation(OperationEvents::Operation operation) {
    {
        // Clearing under the lock keeps an outcome recorded for an earlier operation from being
        // reported by EndByClosing for this one.
        std::lock_guard<platform::Mutex> lock(m_completionLock);
        m_completed.reset();
        m_outcomePending = true;
    }
    m_events.Started(operation);
}

void WorkerSession::Refuse(Failure failure) {
    if (!Closing()) m_events.Failed(failure);
}

void WorkerSession::ReportNotStarted(Failure failure) {
    if (Closing()) return;
    m_events.Failed(failure);
    m_events.Ended({End::NotStarted, failure});
}

void WorkerSession::Finish(const Outcome& outcome) {
    if (Closing()) return;
    // Closing may begin between the check above and the moment this step runs, so the step tests
    // again before it takes the mark.
    m_events.RunAsOneStep([&] {
        // On the dialog thread, as the closing is: one of the two ends the operation.
        if (Closing() || !m_outcomePending.exchange(false)) return;
        m_events.Ended(outcome);
        // Cleared after Ended has returned, so the flag still reads busy while the front end
        // handles the outcome.
        m_busy = 0;
    });
}

int WorkerSession::SendCompletingFrame(FunctionRef<int(FrameSender&)> send, const Outcome& outcome) {
    // Held across both the send and the record: otherwise the closing could run between them and
    // report Closing for a frame that had gone out.
    std::lock_guard<platform::Mutex> lock(m_completionLock);
    const int sent = SendFrame(send);
    if (sent == 0) m_completed = outcome;
    return sent;
}

void WorkerSession::EndByClosing() {
    std::lock_guard<platform::Mutex> lock(m_completionLock);
    if (m_outcomePending.exchange(false)) m_events.Ended(m_completed.value_or(Outcome{End::Closing, Failure::None}));
}
