#include "engine/request.h"

#include "platform/clock.h"

using Retry = RequestRule::Retry;
using Wait = WorkerSession::Wait;

RequestResult MakeRequest(WorkerSession& session, const RequestRule& rule, FunctionRef<int(FrameSender&)> frame,
                          FunctionRef<void()> beforeWait) {
    RequestExchange& exchange = session.Exchange();
    session.Open(rule.answers);
    int frames = 0;
    int errors = 0;  // error answers to a frame that is not sent again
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
        if (wait == Wait::TimedOut && rule.retry == Retry::SendAgainOnSilence && frames < rule.limit) {
            // The pause before the next attempt; an answer in it makes that attempt needless.
            wait = exchange.WaitAnswer(rule.pauseMs);
            if (wait == Wait::TimedOut) {
                send = true;
                continue;
            }
        }
        if (wait == Wait::Closing) return {RequestEnd::Ended};
        if (wait == Wait::TimedOut) {
            if (rule.retry == Retry::SendAgain && frames < rule.limit) {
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
            if (rule.retry == Retry::SendAgain && frames < rule.limit) {
                platform::SleepMs(rule.pauseMs);
                send = true;
                continue;
            }
            if (rule.retry == Retry::AwaitNext && errors < rule.limit) {
                ++errors;
                platform::SleepMs(rule.pauseMs);
                send = false;
                continue;
            }
            if (rule.onError == RequestRule::Failure::None) return {RequestEnd::Refused, status};
            session.Fail(rule.onError);
            return {RequestEnd::Ended};
        }
        // A success. After an error answer to the same frame it reads exactly
        // like a success owed to an earlier request that arrives late: it proves
        // nothing (a refused erase would pass for done).
        if (errors > 0) return {RequestEnd::InDoubt, status};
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
