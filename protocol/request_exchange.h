#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "protocol/reply_state.h"

// The rules by which the device's answers, which carry no address, are matched
// to the host's requests. Stop-and-wait: one request is open at a time, and it
// takes only answers of its kinds that arrive after its first frame went out. The worker opens
// a request, notes each frame of it that goes out, waits for its answers and,
// before the next request, settles what may still be on its way:
//   - each frame gets at most one answer, a success or an error (an erase may
//     follow its errors with a success: the worker that sent it decides what
//     that proves);
//   - answers that arrive while the request waits for its next frame (a retry's
//     pause, the pause between identity attempts) count for it;
//   - an answer when every frame sent before it came had had its answer is a
//     surplus: some answer stood for another frame;
//   - after a request with repeated frames, answers may still come for the
//     earlier ones: the next request waits until every frame has had an answer,
//     at most a quiet time, so that none of them is taken for it;
//   - the requests of one pass of an update (the ledger: begin, erases, blocks)
//     are also counted together, so that an answer taken for the wrong request
//     shows even where each request's own count adds up (a copied success taken
//     for the next block shifts every later answer by one; the refusal of a
//     block, taken for the block after it, then balances that block's count);
//   - a request given up after its time-out still owes its answers: they are
//     absorbed when they come, up to one more time-out or until the device
//     answers a later request, even in the next operation, which waits for them
//     (briefly) before it starts. One that was answered with an error before it
//     was given up owes one more (a device may follow an error with a success).
// What counts is when an answer came, not when a loaded machine got round to it:
// each answer is weighed against the frames that had gone out before it reached
// the host (each frame notes the input port's arrival count as it goes, which
// counts what the service still holds), and a wait whose time is up first lets
// the receiver thread handle every message that had arrived by then.
// The worker's side runs on the worker thread; Accept and NoteHandled run on
// the receiver thread. The state's m_pReplyEvent wakes the worker.
class RequestExchange {
public:
    enum class Wait { Answered, TimedOut, Closing };
    using TimePoint = std::chrono::steady_clock::time_point;
    // How many messages have reached the input port so far (its arrival count).
    using ArrivalCount = std::function<uint64_t()>;
    // How long a wait whose time is up gives the receiver thread to handle what
    // had arrived by then (real milliseconds): it may be answering a device's
    // request, whose send has a bound of its own.
    static constexpr int64_t kCatchUpBoundMs = 1000;

    // Without `arrivals`, answers are weighed against the frames sent before
    // they were handled, and a wait ends with its time whatever is unhandled.
    explicit RequestExchange(ReplyState& state, ArrivalCount arrivals = {})
        : m_state(state), m_arrivals(std::move(arrivals)) {}
    RequestExchange(const RequestExchange&) = delete;
    RequestExchange& operator=(const RequestExchange&) = delete;

    // --- worker thread
    // Opens a request for answers of `kinds` (kAnswer... mask) that arrive after
    // the `arrivedSoFar`-th message on the input port. Clears what earlier answers
    // left: the identity codes for an identity request, g_readCount for a read.
    void Open(uint32_t kinds, uint64_t arrivedSoFar);
    // One frame of the open request goes out (its first and every repeat).
    void NoteSent();
    // Waits up to `ms` (or until `deadline`) for the next answer counted for the
    // open request and takes it.
    Wait WaitAnswer(int64_t ms);
    Wait WaitAnswerUntil(TimePoint deadline);
    // The status of the answer the worker took last: that answer's own, also
    // when a later one has overwritten the reply state since (an error taken
    // when a later success is already in reads as kReplyErrorOverwritten).
    int32_t Status();
    // After an accepted answer to a request whose frames went out more than once:
    // returns once every frame has had an answer or `quietMs` have passed (the
    // answers not in by then are lost, in the whole write's count too: one that
    // comes after all is a surplus there). (A frame's answer is one that came after
    // the frame went out.) False on a surplus (see above): a success owed to an
    // earlier request then reads exactly like this request's, and taking it
    // would accept a block the device refused.
    bool Settle(int64_t quietMs);
    // After Settle, for a request whose frames went out more than once: waits
    // until `ms` (the device's answer time) have passed since its last frame went
    // out. False on a surplus meanwhile: an answer when every frame had had its
    // answer shows that one of them stood for another request (a refusal of the
    // block before, taken for this one, lets this block's own first answer pass
    // for its repeat's).
    bool AnswerTimeOver(int64_t ms);
    // After the open request's answer was taken: waits `ms` for a further answer
    // of its kinds. False when one came: the device answered more often than the
    // request went out, so one of the answers stood for another request and which
    // one is this request's cannot be told (a read's data carries no address).
    bool Quiet(int64_t ms);
    // A run of requests whose answers are checked together (one pass of an
    // update): every status or read answer that arrives after `arrivedSoFar`
    // counts in it, against the frames sent before it arrived.
    void BeginSeries(uint64_t arrivedSoFar);
    // Whether the run has had no surplus so far (true when none is open).
    bool SeriesClean();
    // End of the run: waits until `ms` after its last frame went out, for an answer
    // to the last frame that would show a surplus. False on a surplus.
    bool EndSeries(int64_t ms);
    // A run that ends without its check (the pass failed): nothing more counts in it.
    void AbandonSeries();
    // After an error answer to a request whose frame will go again once the line
    // is quiet: the answers that come until then (a device's own success after
    // its error, or another request's) count in the run no more.
    void PauseSeries();
    // The line has been quiet: every frame so far has had the answers it will
    // get. The run counts afresh from the `arrivedSoFar`-th message on, with no
    // answer owed from before; a surplus it has seen stays.
    void ResumeSeries(uint64_t arrivedSoFar);
    // No request is open any more: every answer from now on is absorbed.
    void CloseRequest();
    // When the last answer of any kind arrived, counted, absorbed or taken for an echo.
    TimePoint LastAnswerAt();
    // Waits until no answer has arrived for `quietMs`, at most `boundMs` (program
    // milliseconds); returns at once when the dialog closes.
    void WaitQuietLine(int64_t quietMs, int64_t boundMs);
    // The worker gives up on the open request: the answers still owed for its
    // frames are absorbed when they come within `lateMs` from now.
    void NoteTimeOut(int64_t lateMs);
    // One answer of `kinds` may still come for a run that ended in doubt: the
    // first to come within `ms` is absorbed (unless the device answers a later
    // request first).
    void OweAnswer(uint32_t kinds, int64_t ms);
    // Whether a request given up earlier still owes an answer.
    bool LateAnswerOwed();
    // Waits until no answer is owed any more, at most `ms`. What is still owed
    // afterwards stays owed until its own deadline.
    void WaitLateAnswer(int64_t ms);
    bool Closing() const { return m_state.m_closing.load(); }
    // The reply state the answers leave (read under its m_replyLock).
    ReplyState& State() { return m_state; }

    // --- receiver thread
    // Under m_replyLock: an answer of `kind` (a success or an error) that arrived
    // as the port's `sequence`-th message: true when it counts for the open
    // request (the caller then stores it); otherwise it is absorbed.
    bool Accept(uint32_t kind, bool success, uint64_t sequence, TimePoint now);
    // Not under m_replyLock (it takes it): the receiver has done with the port's
    // `sequence`-th message (any message, answer or not).
    void NoteHandled(uint64_t sequence);
    // Not under m_replyLock (it takes it): a message that reads as an answer,
    // taken for the host's own frame coming back. It may be the device's answer
    // all the same (a success reads byte for byte like the host's acknowledgement
    // of the device's command), so the line was not quiet when it came.
    void NoteEcho(TimePoint now);

    // For tests (under m_replyLock): answers that counted for no request.
    uint64_t Absorbed() const { return m_absorbed; }

private:
    // Waits until `done()` holds (checked under m_replyLock, woken by each
    // answer), `deadline` passes or the dialog closes; returns false only when
    // the deadline passed first.
    template <typename Done>
    bool WaitUntilLocked(TimePoint deadline, Done done) {
        for (;;) {
            if (Closing()) return true;
            {
                std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
                if (done()) return true;
            }
            if (!m_state.m_pReplyEvent.WaitUntil(deadline)) break;
        }
        CatchUp();
        if (Closing()) return true;
        std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
        return done();
    }
    // Waits (at most kCatchUpBoundMs) until the receiver has handled every
    // message that has reached the input port so far.
    void CatchUp();
    // Under m_replyLock.
    bool SurplusLocked() const;
    // The run ends: nothing counts in it any more, and nothing of it shows.
    void CloseSeriesLocked();
    // Frames of the open request that went out before the `sequence`-th message arrived.
    uint32_t FramesBeforeLocked(uint64_t sequence) const;
    // The same for the series; `sequence` never goes back between calls.
    uint32_t SeriesFramesBeforeLocked(uint64_t sequence);

    ReplyState& m_state;
    const ArrivalCount m_arrivals;
    // All below under m_state.m_replyLock.
    uint64_t m_handled = 0;      // the last message the receiver has done with
    uint64_t m_catchUpTo = 0;    // a worker waits until m_handled reaches it; 0: none
    // The open request.
    uint32_t m_expected = 0;  // 0: none open
    uint64_t m_mark = 0;      // arrival count when it opened
    uint32_t m_frames = 0;    // of it that went out
    TimePoint m_lastFrameAt{};  // when its last frame went out
    // The port's arrival count as each of its frames went out (the first 64).
    std::vector<uint64_t> m_frameMarks;
    // An answer came when every frame sent before it had had its answer.
    bool m_surplusSeen = false;
    uint32_t m_answers = 0;   // counted for it
    uint32_t m_taken = 0;     // of the answers, how many the worker has taken
    // Bit i: the i-th answer counted for the open request was a success (the
    // first 64; later ones count as errors). The reply state keeps only the
    // latest answer's status, and the worker may take an earlier one.
    uint64_t m_successBits = 0;
    int32_t m_takenStatus = 0;  // the status of the answer the worker took last
    // The series.
    bool m_seriesOpen = false;
    bool m_seriesPaused = false;
    uint64_t m_seriesMark = 0;
    uint32_t m_seriesFrames = 0;
    // Arrival counts of the series' frames from m_seriesMarksHead on are those
    // not yet passed by an answer (stop-and-wait keeps few); m_seriesFramesPassed
    // counts the others. Emptied, it keeps its room: nothing allocated per block.
    std::vector<uint64_t> m_seriesMarks;
    size_t m_seriesMarksHead = 0;
    uint32_t m_seriesFramesPassed = 0;
    uint32_t m_seriesAnswers = 0;
    bool m_seriesSurplusSeen = false;  // an answer when every frame sent before it had its answer
    TimePoint m_lastSent{};
    TimePoint m_lastAnswerAt{};  // when the last answer of any kind arrived, counted, absorbed or taken for an echo
    // What a request given up earlier still owes.
    uint32_t m_owed = 0;
    uint32_t m_owedKinds = 0;
    TimePoint m_owedUntil{};
    uint64_t m_absorbed = 0;
};
