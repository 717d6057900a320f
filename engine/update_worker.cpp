#include "engine/update_worker.h"

#include "engine/device_requests.h"
#include "engine/erase_write.h"
#include "engine/protocol_timing.h"
#include "engine/request.h"
#include "platform/clock.h"

using Failure = WorkerSession::Failure;
using Status = WorkerSession::Status;
using Outcome = WorkerSession::Outcome;

namespace {

// One pass of the update: identity, begin, the table's regions, end frame.
// Every status and read answer from the begin frame to the last block is
// counted in one series (see RequestExchange), which must add up before the end
// frame goes out.
Step UpdatePass(WorkerSession& d, bool startingOver) {
    d.SetStep(0, static_cast<int>(d.m_regions.size()));

    d.SettleLateAnswers();
    // The pass before was in doubt: one more of its answers (one too many, the
    // doubt) may come later than the quiet line let go. A status answer taken
    // for the identity request would name the device illegal.
    if (startingOver) d.Exchange().OweAnswer(kAnswerStatus | kAnswerRead, kIdentityTimeoutMs);
    if (IdentifyDevice(d) < 0) return Step::Ended;

    d.BeginSeries();
    struct SeriesEnd {
        RequestExchange& exchange;
        ~SeriesEnd() { exchange.AbandonSeries(); }
    } seriesEnd{d.Exchange()};
    constexpr RequestRule begin{.timeoutMs = kBeginTimeoutMs, .onTimeOut = Failure::BeginTimeOut};
    const RequestResult begun = MakeRequest(
        d, begin, [](FrameSender& s) { return s.SendBegin(); }, [&d] { d.SetStatus(Status::Erasing); });
    if (begun.end == RequestEnd::Ended) return Step::Ended;
    d.SetStatus(Status::Cleared);
    if (begun.end == RequestEnd::Refused) {
        d.Fail(begun.status == kReplyNotInUpdateMode ? Failure::NotInUpdateMode : Failure::TransferError);
        return Step::Ended;
    }
    if (begun.end == RequestEnd::InDoubt) return Step::InDoubt;

    platform::SleepMs(kProgramPauseMs);
    d.ProgrammingStarted();
    const Step programmed = ProgramImages(d);
    if (programmed != Step::Done) return programmed;
    // The last block's own answer may still show that an answer was taken for the wrong frame.
    const bool whole = d.Exchange().EndSeries(kWriteSettleMs);
    if (d.Closing()) return Step::Ended;
    if (!whole) return Step::InDoubt;

    // No answer is awaited, but an end frame that did not go out is no completed
    // update; one that did is, whatever comes after it.
    const int ended =
        d.SendCompletingFrame([](FrameSender& s) { return s.SendEnd(); }, {Outcome::End::Completed, Failure::None});
    if (d.Closing()) return Step::Ended;
    if (ended != 0) {
        d.Fail(Failure::TransferError);
        return Step::Ended;
    }
    // The end and the busy flag in one step: a press queued behind it meets the
    // whole end state.
    d.Complete();
    return Step::Done;
}

}  // namespace

// The answers carry no address. Where they leave a step in doubt (an answer that
// may belong to another request: a surplus, or a success after an erase's
// error), nothing is concluded from them: the update starts over from the
// identity request, as a user pressing "Execute" again would. The device sees
// what it sees then: an update that stopped without its end frame, and a new
// one, identity request, begin frame, erases and every block from the first.
// Rewriting MAIN from its erase on makes every earlier answer irrelevant. If the
// second pass is in doubt too, the update fails, and no end frame goes out.
unsigned UpdateThreadProc(WorkerSession& d) {
    for (int pass = 1;; ++pass) {
        if (UpdatePass(d, pass > 1) != Step::InDoubt) return 0;
        if (pass == kUpdatePasses) {
            d.Fail(Failure::TransferError);
            return 0;
        }
        // What is still on its way meets no request of the next pass.
        d.Exchange().CloseRequest();
        d.SetStatus(Status::StartingOver);
        d.Exchange().WaitQuietLine(kStartOverQuietMs, kStartOverBoundMs);
        if (d.Closing()) return 0;
    }
}
