#pragma once
#include <cstdint>

#include "engine/function_ref.h"
#include "engine/worker_session.h"

// The one way a worker asks the device something: a frame, how long each attempt
// waits for its answer, what a failed attempt leads to, and the failures it
// reports when the request fails. Every rule of matching answers to requests
// (RequestExchange) is applied here once, for every request; each worker reads
// as its steps.
struct RequestRule {
    enum class Retry {
        None,                // the first answer decides
        SendAgain,           // a time-out or an error answer: the same frame again after the pause
        SendAgainOnSilence,  // a time-out: the same frame again; an answer in the pause counts
        // An error answer: once no answer has come for errorQuietMs (at most
        // errorQuietBoundMs), the same frame again as a request of its own;
        // only an answer to that frame can accept it.
        SendAgainOnQuiet,
    };
    uint32_t answers = kAnswerStatus;  // the kinds of answer it takes
    int64_t timeoutMs = 0;             // of each wait
    Retry retry = Retry::None;
    int maxFrames = 1;                 // frames at most (SendAgain, SendAgainOnSilence)
    int maxErrorsWaitedOut = 0;        // error answers gone past at most (SendAgainOnQuiet); the next ends it
    int64_t pauseMs = 0;               // before the next attempt
    int64_t errorQuietMs = 0;          // SendAgainOnQuiet: how long the line must be quiet
    int64_t errorQuietBoundMs = 0;     // SendAgainOnQuiet: the longest wait for the quiet line
    using Failure = OperationEvents::Failure;
    Failure onTimeOut = Failure::None;   // when the last wait timed out
    Failure onError = Failure::None;     // when an error answer ends it; None: the caller decides (Refused)
    Failure onSendFailed = Failure::None;  // when the frame cannot be sent; None: that shows as an answer that does not come
    bool owesLateAnswer = true;        // given up on, it still owes its answer (the next operation waits for it)
    int64_t settleMs = 0;              // accepted after a repeat: how long the answers of earlier copies may take
    // Accepted after a repeat: the next request waits until the device's answer
    // time (timeoutMs) has passed since the last frame, and a further answer
    // within it puts this one in doubt.
    bool holdAnswerTimeAfterRepeat = false;
    int64_t quietMs = 0;               // accepted: a second answer within this time puts it in doubt
};

enum class RequestEnd {
    Accepted,  // a success, which the answers show to be this request's own
    Refused,   // an error answer (status in the result), left to the caller (onError None)
    Ended,     // failed and told to the user, or the dialog is closing
    InDoubt,   // answered, but the answers cannot show whose answer it was
};

struct RequestResult {
    RequestEnd end;
    int32_t status = 0;  // of the answer taken (Accepted, Refused)
};

// `frame` sends the request's frame (returns the sender's result); `beforeWait`
// runs before each wait for an answer (the status field, the bar).
RequestResult MakeRequest(WorkerSession& session, const RequestRule& rule, FunctionRef<int(FrameSender&)> frame,
                          FunctionRef<void()> beforeWait = {});
