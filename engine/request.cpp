#include "engine/request.h"

#include <algorithm>

#include "platform/clock.h"

using Retry = RequestRule::Retry;
using Wait = WorkerSession::Wait;

namespace {

enum class QuietEnd { Quiet, TooManyErrors, Closing };

// After an error answer to a frame that goes again once the line is quiet: the
// answers until then are the frame's (a device may follow an error with a
// success) or another request's, and none of them is taken. The errors among
// them count with the frame's own.
// The line is quiet once no answer of any kind, counted, absorbed or taken for
// the host's own frame coming back, has come for errorQuietMs.
QuietEnd WaitQuietAfterError(RequestExchange& exchange, const RequestRule& rule, int& errors) {
    const auto start = platform::Clock::Now();
    const auto bound = platform::Clock::Deadline(rule.errorQuietBoundMs);
    for (;;) {
        const auto quiet =
            std::min(bound, std::max(start, exchange.LastAnswerAt()) + platform::Clock::Real(rule.errorQuietMs));
        if (platform::Clock::Now() >= quiet) return QuietEnd::Quiet;
        const Wait wait = exchange.WaitAnswerUntil(quiet);
        if (wait == Wait::Closing) return QuietEnd::Closing;
        if (wait == Wait::Answered && exchange.Status() != kReplyOk && ++errors > rule.maxErrorsWaitedOut)
            return QuietEnd::TooManyErrors;
    }
}

}  // namespace

RequestResult MakeRequest(WorkerSession& session, const RequestRule& rule, FunctionRef<int(FrameSender&)> frame,
                          FunctionRef<void()> beforeWait) {
    RequestExchange& exchange = session.Exchange();
    session.Open(rule.answers);
    int frames = 0;
    int errors = 0;  // error answers to a frame sent again once the line is quiet
    for (bool send = true;; ) {
        if (send) {
            ++frames;
            if (session.SendFrame(frame) != 0) {
                if (session.Closing()) return {RequestEnd::Ended};
                if (rule.onSendFailed != RequestRule::Failure::None) {
                    session.Fail(rule.onSendFailed);
                    return {RequestEnd::Ended};
                }
            }
        }
        beforeWait();
        Wait wait = exchange.WaitAnswer(rule.timeoutMs);
        if (wait == Wait::TimedOut && rule.retry == Retry::SendAgainOnSilence && frames < rule.maxFrames) {
            // The pause before the next attempt; an answer in it makes that attempt needless.
            wait = exchange.WaitAnswer(rule.pauseMs);
            if (wait == Wait::TimedOut) {
                send = true;
                continue;
            }
        }
        if (wait == Wait::Closing) return {RequestEnd::Ended};
        if (wait == Wait::TimedOut) {
            if (rule.retry == Retry::SendAgain && frames < rule.maxFrames) {
                platform::SleepMs(rule.pauseMs);
                send = true;
                continue;
            }
            if (rule.owesLateAnswer) exchange.NoteTimeOut(rule.timeoutMs);
            session.Fail(rule.onTimeOut);
            return {RequestEnd::Ended};
        }
        const int32_t status = exchange.Status();
        if (status != kReplyOk) {
            if (rule.retry == Retry::SendAgain && frames < rule.maxFrames) {
                platform::SleepMs(rule.pauseMs);
                send = true;
                continue;
            }
            if (rule.retry == Retry::SendAgainOnQuiet && ++errors <= rule.maxErrorsWaitedOut) {
                // A success after the error reads exactly like a success owed to
                // another request, arriving late: a refused erase would pass for
                // done. The same frame goes again once the line is quiet, as a
                // request of its own; only an answer after it counts.
                exchange.PauseSeries();
                const QuietEnd quiet = WaitQuietAfterError(exchange, rule, errors);
                if (quiet == QuietEnd::Closing || session.Closing()) return {RequestEnd::Ended};
                if (quiet == QuietEnd::Quiet) {
                    session.Open(rule.answers);
                    session.ResumeSeries();
                    send = true;
                    continue;
                }
            }
            if (rule.onError == RequestRule::Failure::None) return {RequestEnd::Refused, status};
            session.Fail(rule.onError);
            return {RequestEnd::Ended};
        }
        // The answers of earlier copies may still be on their way.
        bool single = frames == 1 || rule.settleMs == 0 || exchange.Settle(rule.settleMs);
        // A refusal of the request before, taken for this one, makes this one's
        // first answer pass for its repeat's; its repeat's answer then comes
        // within the device's answer time, one too many.
        if (single && frames > 1 && rule.holdAnswerTimeAfterRepeat) single = exchange.AnswerTimeOver(rule.timeoutMs);
        // A device or line that duplicates an answer sends the copy at once.
        if (single && rule.quietMs > 0) single = exchange.Quiet(rule.quietMs);
        if (session.Closing()) return {RequestEnd::Ended};
        // An answer taken for the wrong request shows in the count of the whole pass.
        if (!single || !exchange.SeriesClean()) return {RequestEnd::InDoubt, status};
        return {RequestEnd::Accepted, status};
    }
}
