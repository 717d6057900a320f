#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "engine/function_ref.h"
#include "engine/operation_events.h"
#include "engine/region_table.h"
#include "midi/midi_in_port.h"
#include "protocol/frame_sender.h"
#include "protocol/request_exchange.h"

// What a worker sees of the dialog: the device, as "send this frame and wait for
// its answer", and the front end, to which it reports what goes on (dropped once
// the dialog is closing). The dialog (UpdaterCore) owns one for its whole life.
class WorkerSession {
public:
    using Wait = RequestExchange::Wait;
    using Failure = OperationEvents::Failure;
    using Status = OperationEvents::Status;
    using Phase = OperationEvents::Phase;
    using Outcome = OperationEvents::Outcome;

    WorkerSession(FrameSender& sender, RequestExchange& exchange, midi::MidiInPort& midiIn,
                  OperationEvents& events, std::atomic<int32_t>& busy)
        : m_sender(sender), m_exchange(exchange), m_midiIn(midiIn), m_events(events), m_busy(busy) {}

    // --- the device
    // Opens a request for answers of `kinds` (see RequestExchange::Open).
    void Open(uint32_t kinds) { m_exchange.Open(kinds, m_midiIn.ArrivalCount()); }
    // The requests from here on are checked together (see RequestExchange::BeginSeries).
    void BeginSeries() { m_exchange.BeginSeries(m_midiIn.ArrivalCount()); }
    // The series counts afresh from here (see RequestExchange::ResumeSeries).
    void ResumeSeries() { m_exchange.ResumeSeries(m_midiIn.ArrivalCount()); }
    // Sends one frame of the open request: `send(FrameSender&)` returns the
    // sender's result. Once the dialog is closing nothing more goes out (-1).
    int SendFrame(FunctionRef<int(FrameSender&)> send) {
        std::lock_guard<platform::Mutex> gate(m_exchange.State().m_sendGate);
        if (Closing()) return -1;
        m_exchange.NoteSent();  // before it goes out: its answer may come before the send returns
        return send(m_sender);
    }
    // Sends the frame that completes the operation (the update's end frame):
    // once it has gone out, the operation's outcome is `outcome`, also when the
    // dialog closes before the worker has handed it over. -1 when it did not go out.
    int SendCompletingFrame(FunctionRef<int(FrameSender&)> send, const Outcome& outcome);
    RequestExchange& Exchange() { return m_exchange; }
    FrameSender& Sender() { return m_sender; }
    // Start of a worker: lets a late answer that the last operation gave up on
    // arrive first, telling the user what it waits for.
    void SettleLateAnswers();

    // --- what the worker reports (dropped once closing)
    bool Closing() const { return m_exchange.Closing(); }
    void SetStep(int number, int count);
    void SetStatus(Status status, int offset = 0, int total = 0);
    void ProgressStarted(Phase phase, int total);
    void Progress(Phase phase, int done, int total);
    void ProgrammingStarted();
    void ReportIdentity(int32_t familyCode, int32_t modelCode);
    void ReportVersions(const OperationEvents::AreaVersion (&areas)[3]);
    // Tells the user of `failure` and ends the operation with it.
    void Fail(Failure failure);
    // The running operation has completed.
    void Complete();

    // --- each operation's one outcome (dialog thread, but for Finish)
    // An operation starts: its outcome is owed from here on.
    void BeginOperation(OperationEvents::Operation operation);
    // Refused, as another operation runs: said, and nothing else.
    void Refuse(Failure failure);
    // An operation that ends before a worker has started (its ports did not open).
    void ReportNotStarted(Failure failure);
    // The end of the running operation: the outcome and the clearing of the busy
    // flag, in one step on the dialog thread. Nothing when the dialog is closing,
    // or when the closing has already ended the operation.
    void Finish(const Outcome& outcome);
    // The dialog closes (dialog thread, after Closing() has become true): a
    // running operation ends here, by the closing (or with the outcome its
    // completing frame decided); its worker reports nothing more.
    void EndByClosing();

    // The image of the write in progress and the number of bytes it writes.
    const uint8_t* m_pImage = nullptr;
    int32_t m_imageSize = 0;
    RegionTable m_regions = g_regions;

private:
    FrameSender& m_sender;
    RequestExchange& m_exchange;
    midi::MidiInPort& m_midiIn;
    OperationEvents& m_events;
    std::atomic<int32_t>& m_busy;
    // True from the start of an operation until its outcome has been handed
    // over: by the worker's end, or by the closing that ended it.
    std::atomic<bool> m_outcomePending{false};
    // Held while the completing frame goes out and while the closing ends the
    // operation, so that the closing sees whether that frame went out.
    platform::Mutex m_completionLock;
    std::optional<Outcome> m_completed;  // under m_completionLock
};
