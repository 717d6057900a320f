#include "engine/updater_core.h"

#include "engine/update_worker.h"
#include "engine/version_check.h"

UpdaterCore::UpdaterCore(midi::MidiService& service, OperationEvents& events)
    : m_midiIn(service),
      m_midiOut(service),
      m_sender(m_midiOut),
      m_exchange(m_state, [this] { return m_midiIn.ArrivalCount(); }),
      m_dispatcher(m_state, m_exchange, m_midiIn, m_sender),
      m_session(m_sender, m_exchange, m_midiIn, events, m_busy) {}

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
    using Failure = OperationEvents::Failure;
    if (m_busy.load() == 1) {
        m_session.Refuse(Failure::InProgress);
        return;
    }
    m_midiOut.Close();
    if (m_midiOut.Open(outIndex) == 0) {
        m_session.ReportNotStarted(Failure::CantOpenMidiOut);
        return;
    }
    m_midiIn.Close();
    if (m_midiIn.Start(inIndex) == 0) {
        m_session.ReportNotStarted(Failure::CantOpenMidiIn);
        return;
    }
    m_busy = 1;
    m_session.BeginOperation(operation);
    m_state.m_pReplyEvent.Reset();

    // Reap the workers that have ended; one still returning from its last
    // report is kept and joined later.
    std::erase_if(m_workers, [](const auto& worker) {
        if (!worker->Finished()) return false;
        worker->Join();
        return true;
    });
    auto worker = std::make_unique<platform::Thread>();
    const bool started = worker->Start(
        [this, operation] {
            return operation == Operation::Update ? UpdateThreadProc(m_session) : VersionCheckThreadProc(m_session);
        },
        platform::ThreadPriority::Normal);
    if (!started) {
        // Never leave the dialog busy for good.
        m_session.Finish({OperationEvents::Outcome::End::Failed, OperationEvents::Failure::WorkerNotStarted});
        return;
    }
    m_workers.push_back(std::move(worker));
}

void UpdaterCore::BeginClosing() {
    {
        std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
        m_state.m_replyStatus = kReplyClosing;
        m_state.m_closing = true;
    }
    m_state.m_pReplyEvent.Set();
    // Every send looks at the closing state and sends under the send gate: once
    // the gate has been had here, a send that looked before the state was set
    // has ended, and none starts. One that waits on the port (a stalled server)
    // is cut short, as the port's close does, rather than held for its bound.
    if (!m_state.m_sendGate.try_lock()) {
        m_midiOut.Close();
        m_state.m_sendGate.lock();
    }
    m_state.m_sendGate.unlock();
}

void UpdaterCore::OnDestroy() {
    // Closing first: a worker whose send fails once the ports close must see it,
    // so that nothing reaches the window after it has gone.
    BeginClosing();
    m_receiverRunning = 0;
    m_midiOut.Close();
    m_midiIn.Close();
    // A running operation ends here, by the closing; its worker reports nothing more.
    m_session.EndByClosing();
}
