#include "engine/updater_core.h"

#include "protocol/frames.h"
#include "res/resource_ids.h"
#include "res/strings.h"

UpdaterCore::UpdaterCore(midi::MidiService& service, DialogFeedback& feedback)
    : m_midiIn(service),
      m_midiOut(service),
      m_sender(m_midiOut),
      m_dispatcher(m_state, m_midiIn, m_sender),
      m_feedback(feedback) {}

UpdaterCore::~UpdaterCore() {
    if (!Closing()) OnDestroy();
    JoinReceiver();
    JoinWorkers();
}

// ---------------------------------------------------------------- threads

bool UpdaterCore::StartReceiver() {
    m_receiverRunning = 1;
    if (m_receiverThread.Start([this] { return ReceiverThreadProc(this); }, platform::ThreadPriority::AboveNormal))
        return true;
    m_receiverRunning = 0;
    return false;
}

unsigned UpdaterCore::ReceiverThreadProc(UpdaterCore* dialog) {
    // The flag is looked at between drains, at least every 100 ms.
    while (dialog->m_receiverRunning.load() == 1) dialog->m_dispatcher.DrainReplies();
    return 0;
}

bool UpdaterCore::WorkersFinished() const {
    for (const auto& worker : m_workers) {
        if (!worker->Finished()) return false;
    }
    return true;
}

void UpdaterCore::JoinReceiver() { m_receiverThread.Join(); }

void UpdaterCore::JoinWorkers() {
    for (auto& worker : m_workers) worker->Join();
    m_workers.clear();
}

// ---------------------------------------------------------------- operations

void UpdaterCore::OnExecute(int32_t outIndex, int32_t inIndex) {
    StartOperation(Operation::Update, outIndex, inIndex);
}

void UpdaterCore::OnVersionCheck(int32_t outIndex, int32_t inIndex) {
    StartOperation(Operation::VersionCheck, outIndex, inIndex);
}

void UpdaterCore::StartOperation(Operation operation, int32_t outIndex, int32_t inIndex) {
    if (m_busy.load() == 1) {
        ErrorBox(IDS_IN_PROGRESS);
        return;
    }
    m_midiOut.Close();
    if (m_midiOut.Open(outIndex) == 0) {
        ErrorBox(IDS_CANT_OPEN_MIDI_OUT);
        ReportNotStarted(IDS_CANT_OPEN_MIDI_OUT);
        return;
    }
    m_midiIn.Close();
    m_midiIn.m_deviceIndex = inIndex;
    if (m_midiIn.Start() == 0) {
        ErrorBox(IDS_CANT_OPEN_MIDI_IN);
        ReportNotStarted(IDS_CANT_OPEN_MIDI_IN);
        return;
    }
    m_feedback.EnableControl(IDC_MIDI_IN_LIST, false);
    m_feedback.EnableControl(IDC_MIDI_OUT_LIST, false);
    m_feedback.EnableControl(IDC_EXECUTE, false);
    m_feedback.EnableControl(IDC_RESCAN, false);
    if (operation == Operation::Update) m_feedback.EnableControl(IDC_VERSION_CHECK, false);
    m_busy = 1;
    m_outcomePending = true;
    m_state.m_pReplyEvent.Reset();
    if (operation == Operation::VersionCheck) ClearProgress();

    // Reap the workers that have ended; one still returning from its last
    // control call is kept and joined later.
    std::erase_if(m_workers, [](const auto& worker) {
        if (!worker->Finished()) return false;
        worker->Join();
        return true;
    });
    auto worker = std::make_unique<platform::Thread>();
    const bool started = worker->Start(
        [this, operation] {
            return operation == Operation::Update ? UpdateThreadProc(this) : VersionCheckThreadProc(this);
        },
        platform::ThreadPriority::Normal);
    if (!started) {
        // Never leave the dialog busy for good.
        Finish([this] { RestoreIdleControls(); }, {DialogFeedback::Outcome::End::Failed, 0});
        return;
    }
    m_workers.push_back(std::move(worker));
}

void UpdaterCore::OnDestroy() {
    // Closing first: a worker whose send fails once the ports close must see it,
    // so that nothing reaches the window after it has gone.
    {
        std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
        m_state.m_replyStatus = kReplyClosing;
        m_state.m_closing = true;
    }
    m_state.m_pReplyEvent.Set();
    m_receiverRunning = 0;
    m_midiOut.Close();
    m_midiIn.Close();
    // A running operation ends here, by the closing; its worker reports nothing more.
    if (m_outcomePending.exchange(false)) m_feedback.OperationEnded({DialogFeedback::Outcome::End::Closing, 0});
}

// ---------------------------------------------------------------- waiting for replies

void UpdaterCore::BeginRequest(uint32_t kinds) {
    const uint64_t mark = m_midiIn.ArrivalCount();
    {
        std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
        m_state.m_expected = kinds;
        m_state.m_requestMark = mark;
        m_state.m_answers = 0;
        m_state.m_taken = 0;
        if ((kinds & kAnswerIdentity) != 0) m_state.m_familyCode = m_state.m_modelCode = -1;
        if ((kinds & kAnswerRead) != 0) g_readCount = 0;  // the reply's data lands at the start
    }
    m_state.m_pReplyEvent.Reset();
}

bool UpdaterCore::TakeAnswer() {
    std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
    if (m_state.m_answers <= m_state.m_taken) return false;
    ++m_state.m_taken;
    return true;
}

UpdaterCore::Wait UpdaterCore::WaitReply(int64_t ms) {
    const auto deadline = platform::Clock::Deadline(ms);
    for (;;) {
        if (Closing()) return Wait::Closing;
        if (TakeAnswer()) return Wait::Replied;
        // The event only wakes; the count says whether an answer came.
        if (!m_state.m_pReplyEvent.WaitUntil(deadline)) {
            if (Closing()) return Wait::Closing;
            return TakeAnswer() ? Wait::Replied : Wait::TimedOut;
        }
    }
}

bool UpdaterCore::AbsorbLateAnswers(uint32_t attempts, int64_t quietMs, bool untilQuiet) {
    // A device that never falls quiet cannot hold the transfer: after as many
    // answers again as a block may have attempts, the next block goes out.
    const uint32_t limit = attempts + kBlockRetryLimit + 2;
    for (;;) {
        if (Closing()) return true;
        {
            std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
            if (m_state.m_answers > attempts) return false;
            if (m_state.m_answers >= limit) return true;
            if (!untilQuiet && m_state.m_answers >= attempts) return true;
        }
        // Each answer starts the quiet time again.
        if (!m_state.m_pReplyEvent.Wait(quietMs)) {
            std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
            return m_state.m_answers <= attempts;
        }
    }
}

void UpdaterCore::NoteUnanswered(uint32_t attempts, int64_t timeoutMs) {
    std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
    // At least one: a device may follow an error answer with another.
    m_staleAnswers = attempts > m_state.m_answers ? attempts - m_state.m_answers : 1;
    m_staleUntil = platform::Clock::Deadline(timeoutMs);
}

void UpdaterCore::AbsorbStaleAnswers() {
    uint32_t pending;
    std::chrono::steady_clock::time_point until;
    {
        std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
        pending = m_staleAnswers;
        until = m_staleUntil;
        m_staleAnswers = 0;
    }
    if (pending == 0) return;
    BeginRequest(kAnswerAny);
    while (!Closing() && std::chrono::steady_clock::now() < until) {
        {
            std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
            if (m_state.m_answers >= pending) break;
        }
        (void)m_state.m_pReplyEvent.WaitUntil(until);
    }
    std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
    m_state.m_expected = 0;
}

int32_t UpdaterCore::ReplyStatus() {
    std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
    return m_state.m_replyStatus;
}

int UpdaterCore::IdentifyDevice(bool clearProgressOnError) {
    for (int attempt = 1;; ++attempt) {
        // Each attempt takes only the answers that come after it: one that comes
        // late for the attempt before, while this one is not yet out, is no answer.
        BeginRequest(kAnswerIdentity | kAnswerStatus);
        if (m_sender.SendIdentityRequest() != 0) {
            if (Closing()) return -1;
            Fail(IDS_CANT_OPEN_MIDI_OUT, clearProgressOnError);
            return -1;
        }
        const Wait wait = WaitReply(kIdentityTimeoutMs);
        if (wait == Wait::Closing) return -1;
        if (wait == Wait::Replied) break;
        if (attempt == kIdentityAttempts) {
            Fail(IDS_TIMEOUT_1, clearProgressOnError);
            return -1;
        }
        platform::SleepMs(kIdentityPauseMs);
    }
    int32_t status, family, model;
    {
        std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
        status = m_state.m_replyStatus;
        family = m_state.m_familyCode;
        model = m_state.m_modelCode;
    }
    if (status == kReplyOk) {
        unitId = 0;
        ReportIdentity(family, model);
    }
    if (status != kReplyOk || family != kFamilyCode || model != kModelCode) {
        Fail(IDS_ILLEGAL_DEVICE, clearProgressOnError);
        return -1;
    }
    return 0;
}

void UpdaterCore::Fail(int stringId, bool clearProgress) {
    ErrorBox(stringId);
    Finish(
        [this, clearProgress] {
            if (clearProgress) ClearProgress();
            RestoreIdleControls();
        },
        {DialogFeedback::Outcome::End::Failed, stringId});
}

void UpdaterCore::Finish(const std::function<void()>& endState, DialogFeedback::Outcome outcome) {
    if (Closing()) return;
    m_feedback.RunAsOneStep([&] {
        // On the dialog thread, as the closing is: one of the two ends the operation.
        if (Closing() || !m_outcomePending.exchange(false)) return;
        endState();
        m_feedback.OperationEnded(outcome);
    });
}

// ---------------------------------------------------------------- control operations

void UpdaterCore::RestoreIdleControls() {
    if (Closing()) return;
    m_feedback.EnableControl(IDC_EXECUTE, true);
    m_feedback.EnableControl(IDC_RESCAN, true);
    m_busy = 0;
}

void UpdaterCore::EnableExecute(bool enable) {
    if (Closing()) return;
    m_feedback.EnableControl(IDC_EXECUTE, enable);
}

void UpdaterCore::ClearProgress() {
    if (Closing()) return;
    m_feedback.SetControlText(IDC_STEP_TEXT, "");
    m_feedback.SetControlText(IDC_STATUS_TEXT, "");
    m_feedback.SetProgressPos(0);
}

void UpdaterCore::ErrorBox(int stringId) {
    if (Closing()) return;
    m_feedback.MessageBox(LoadResString(stringId), LoadResString(IDS_ERROR_CAPTION), DialogFeedback::BoxIcon::Error);
}

void UpdaterCore::ShowReport(const char* text) {
    if (Closing()) return;
    m_feedback.MessageBox(text, texts::kVersionReportCaption, DialogFeedback::BoxIcon::Information);
}

void UpdaterCore::ReportIdentity(int32_t familyCode, int32_t modelCode) {
    if (!Closing()) m_feedback.DeviceIdentified(familyCode, modelCode);
}

void UpdaterCore::ReportVersions(const DialogFeedback::AreaVersion (&areas)[3]) {
    if (!Closing()) m_feedback.VersionsRead(areas);
}

void UpdaterCore::ReportNotStarted(int stringId) {
    if (!Closing()) m_feedback.OperationEnded({DialogFeedback::Outcome::End::Failed, stringId});
}

void UpdaterCore::SetStatusText(const char* text) {
    if (!Closing()) m_feedback.SetControlText(IDC_STATUS_TEXT, text);
}

void UpdaterCore::SetStepText(const char* text) {
    if (!Closing()) m_feedback.SetControlText(IDC_STEP_TEXT, text);
}

void UpdaterCore::SetProgressRange(int low, int high) {
    if (!Closing()) m_feedback.SetProgressRange(low, high);
}

void UpdaterCore::SetProgressPos(int position) {
    if (!Closing()) m_feedback.SetProgressPos(position);
}
