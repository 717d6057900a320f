// Which answers each request receives, for arrival sequences the line and the
// device produce: on time, late, duplicated, echoed, late across operations, and
// surplus before the end of a write. The frames go out through the real sender
// (so that echoes are known) and come in through the real dispatcher.
#include "protocol/request_exchange.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "midi/virtual/virtual_midi_service.h"
#include "protocol/reply_dispatcher.h"
#include "tests/support/bytes.h"
#include "tests/support/capture_port.h"

using testing_support::Bytes;
using testing_support::CapturePort;
using testing_support::Hex;
using Wait = RequestExchange::Wait;

namespace {

const char* kOk = "F0 52 00 00 02 F7";
const char* kStatus0 = "F0 52 00 00 00 00 F7";
const char* kRefused = "F0 52 00 00 00 01 F7";
const char* kIdentity = "F0 7E 00 06 02 52 72 00 07 00 31 30 30 30 F7";
const char* kRead110 = "F0 52 00 00 60 04 30 00 00 04 00 00 31 2E 31 30 53 47 6F 23 04 F7";
const char* kLast = "LAST";  // the last frame the host sent, coming back

enum class Op {
    Open,        // arg: kinds
    SendWrite,   // one frame of the open request
    SendRead,
    SendIdentity,
    Arrive,      // text: the message (or kLast)
    WaitFor,     // expect: the status taken, or -1 for a time-out
    TimeOut,     // the worker gives up on the open request
    Owed,        // expect: 1 when an answer is still owed
    Settle,      // expect: 1 when no surplus
    BeginSeries,
    EndSeries,   // expect: 1 when no surplus
    HostSent,    // text: what the host sent last (its answer to a device request)
    PastWindow,  // real time beyond the echo window
    ArriveHandledLate,  // text: the message, which arrives now and is handled past the echo window
    RequestAndEchoHandledLate,  // text: a device request; it and the echo of the host's last frame arrive now,
                                // and are handled past the echo window
    AbandonSeries,
    ArriveQueued,  // text: the message reaches the port now; the receiver handles it at HandleQueued
    HandleQueued,  // the receiver catches up with every queued message
};

struct Step {
    Op op;
    const char* text = nullptr;
    int expect = 0;
    uint32_t kinds = 0;
};
Step Open(uint32_t kinds) { return {Op::Open, nullptr, 0, kinds}; }
Step Arrive(const char* m) { return {Op::Arrive, m}; }
Step WaitFor(int status) { return {Op::WaitFor, nullptr, status}; }
Step Expect(Op op, int value) { return {op, nullptr, value}; }
Step Do(Op op) { return {op}; }

struct Case {
    const char* name;
    std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExchangeSequences : public ::testing::TestWithParam<Case> {
protected:
    midi::VirtualMidiService service;
    CapturePort device{service, "MERQ TRV-62"};
    int deviceIn = service.AddInputPort("MERQ TRV-62");
    midi::MidiOutPort out{service};
    midi::MidiInPort in{service};
    FrameSender sender{out};
    ReplyState state;
    // As the program runs it: frames note the port's arrival count as they go.
    RequestExchange exchange{state, [this] { return arrivals; }};
    ReplyDispatcher dispatcher{state, exchange, in, sender};
    uint64_t arrivals = 0;
    uint32_t block = 0;
    struct Queued {
        Bytes message;
        uint64_t sequence;
        std::chrono::steady_clock::time_point arrivedAt;
    };
    std::vector<Queued> queued;

    // The next message to arrive, handled by the receiver now.
    void Handle(const Bytes& message, std::chrono::steady_clock::time_point arrivedAt) {
        HandleArrived(message, ++arrivals, arrivedAt);
    }
    void HandleArrived(const Bytes& message, uint64_t sequence, std::chrono::steady_clock::time_point arrivedAt) {
        dispatcher.HandleMessage(message.data(), static_cast<uint32_t>(message.size()), sequence, arrivedAt);
        exchange.NoteHandled(sequence);
    }
    Bytes Message(const char* text) { return text == kLast ? device.Messages().back() : Hex(text); }
};

TEST_P(ExchangeSequences, EachRequestReceivesItsOwnAnswers) {
    ASSERT_EQ(out.Open(0), 1);
    ASSERT_EQ(in.Start(0), 1);
    const uint8_t data[4] = {1, 2, 3, 4};
    int index = 0;
    for (const Step& step : GetParam().steps) {
        SCOPED_TRACE("step " + std::to_string(++index));
        switch (step.op) {
            case Op::Open: exchange.Open(step.kinds, arrivals); break;
            case Op::SendWrite:
                exchange.NoteSent();
                ASSERT_EQ(sender.SendWriteBlock(0, data, static_cast<int>(0x40000 + 256 * block++), 4), 0);
                break;
            case Op::SendRead:
                exchange.NoteSent();
                ASSERT_EQ(sender.SendRead(0x7FFE0, 4), 0);
                break;
            case Op::SendIdentity:
                exchange.NoteSent();
                ASSERT_EQ(sender.SendIdentityRequest(), 0);
                break;
            case Op::Arrive: Handle(Message(step.text), std::chrono::steady_clock::now()); break;
            case Op::ArriveQueued:
                queued.push_back({Message(step.text), ++arrivals, std::chrono::steady_clock::now()});
                break;
            case Op::HandleQueued:
                for (const Queued& q : queued) HandleArrived(q.message, q.sequence, q.arrivedAt);
                queued.clear();
                break;
            case Op::WaitFor: {
                const Wait wait = exchange.WaitAnswer(0);
                if (step.expect < 0) {
                    EXPECT_EQ(wait, Wait::TimedOut);
                } else {
                    ASSERT_EQ(wait, Wait::Answered);
                    EXPECT_EQ(exchange.Status(), step.expect);
                }
                break;
            }
            case Op::TimeOut: exchange.NoteTimeOut(30000); break;
            case Op::Owed: EXPECT_EQ(exchange.LateAnswerOwed(), step.expect == 1); break;
            case Op::Settle: EXPECT_EQ(exchange.Settle(0), step.expect == 1); break;
            case Op::BeginSeries: exchange.BeginSeries(arrivals); break;
            case Op::EndSeries: EXPECT_EQ(exchange.EndSeries(0), step.expect == 1); break;
            case Op::AbandonSeries: exchange.AbandonSeries(); break;
            case Op::HostSent: EXPECT_EQ(device.Messages().back(), Hex(step.text)); break;
            case Op::PastWindow: std::this_thread::sleep_for(std::chrono::milliseconds(kEchoWindowMs + 100)); break;
            case Op::RequestAndEchoHandledLate: {
                const Bytes echo = device.Messages().back();
                const Bytes request = Hex(step.text);
                const auto arrivedAt = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(std::chrono::milliseconds(kEchoWindowMs + 100));
                // Answering the request sends a frame: that send closes no window.
                Handle(request, arrivedAt);
                Handle(echo, arrivedAt);
                break;
            }
            case Op::ArriveHandledLate: {
                const Bytes message = Message(step.text);
                const auto arrivedAt = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(std::chrono::milliseconds(kEchoWindowMs + 100));
                Handle(message, arrivedAt);
                break;
            }
        }
    }
}

const uint32_t kStatus = kAnswerStatus;
const uint32_t kReadKinds = kAnswerRead | kAnswerStatus;
const uint32_t kIdentityKinds = kAnswerIdentity | kAnswerStatus;

INSTANTIATE_TEST_SUITE_P(
    Sequences, ExchangeSequences,
    ::testing::Values(
        Case{"OnTime", {Open(kStatus), Do(Op::SendWrite), Arrive(kOk), WaitFor(0), WaitFor(-1)}},
        Case{"ArrivedBeforeTheRequestIsNoAnswer",
             {Arrive(kOk), Open(kStatus), Do(Op::SendWrite), WaitFor(-1), Arrive(kRefused), WaitFor(1)}},
        Case{"ArrivedBeforeTheRequestsFrameWentOutIsNoAnswer",
             {Open(kStatus), Arrive(kOk), Do(Op::SendWrite), WaitFor(-1), Arrive(kRefused), WaitFor(1)}},
        // Answers weighed against the frames that had gone out before they
        // arrived, however late the receiver handles them.
        Case{"TwoSuccessesBeforeTheRepeatWentOutAreASurplus",
             {Open(kStatus), Do(Op::SendWrite), WaitFor(-1), Step{Op::ArriveQueued, kOk}, Step{Op::ArriveQueued, kOk},
              Do(Op::SendWrite), Do(Op::HandleQueued), WaitFor(0), Expect(Op::Settle, 0)}},
        Case{"ASuccessAfterTheErrorButBeforeTheRepeatIsInDoubt",
             {Open(kStatus), Do(Op::SendWrite), Arrive(kRefused), WaitFor(1), Step{Op::ArriveQueued, kOk},
              Do(Op::SendWrite), Do(Op::HandleQueued), WaitFor(0), Expect(Op::Settle, 0)}},
        Case{"AnAbandonedWriteShowsNothingInTheNextRequest",  // its surplus was its own
             {Do(Op::BeginSeries), Open(kStatus), Do(Op::SendWrite), Arrive(kOk), Arrive(kOk), WaitFor(0),
              Do(Op::AbandonSeries), Open(kIdentityKinds), Do(Op::SendIdentity), Arrive(kIdentity), WaitFor(0),
              Expect(Op::Settle, 1)}},
        Case{"ACopyBeforeTheNextBlockIsASurplusOfTheWrite",  // though a lost answer later evens the count
             {Do(Op::BeginSeries), Open(kStatus), Do(Op::SendWrite), Arrive(kOk), WaitFor(0),
              Step{Op::ArriveQueued, kOk} /* the first block's again */, Open(kStatus), Do(Op::SendWrite),
              Do(Op::HandleQueued), WaitFor(-1) /* the second block's answer lost */, Do(Op::SendWrite), Arrive(kOk),
              WaitFor(0), Expect(Op::EndSeries, 0)}},
        // A block's first answer lost, taken as lost once the wait for it is
        // over; then a copy of the next block's answer, which no lost answer may
        // stand for in the count of the write.
        Case{"AnAnswerTakenAsLostLeavesNoRoomForASurplusInTheWrite",
             {Do(Op::BeginSeries), Open(kStatus), Do(Op::SendWrite), WaitFor(-1) /* lost */, Do(Op::SendWrite),
              Arrive(kOk), WaitFor(0), Expect(Op::Settle, 1), Open(kStatus), Do(Op::SendWrite), Arrive(kOk),
              WaitFor(0), Arrive(kOk) /* the second block's again */, Open(kStatus), Do(Op::SendWrite), Arrive(kOk),
              WaitFor(0), Expect(Op::EndSeries, 0)}},
        Case{"AnswerInTheRetryPauseCounts",  // a time-out, then the answer before the repeat goes out
             {Open(kStatus), Do(Op::SendWrite), WaitFor(-1), Arrive(kOk), WaitFor(0), Expect(Op::Settle, 1)}},
        Case{"DuplicatedIsASurplus",
             {Open(kStatus), Do(Op::SendWrite), Arrive(kOk), Arrive(kOk), WaitFor(0), Expect(Op::Settle, 0)}},
        // The block went again; an error and a success for one frame are one answer
        // too many, exactly as a success owed to an earlier block would be.
        Case{"AnErrorThenASuccessForOneFrameIsASurplus",
             {Open(kStatus), Do(Op::SendWrite), Arrive(kRefused), WaitFor(1), Do(Op::SendWrite), Arrive(kOk),
              WaitFor(0), Arrive(kOk), Expect(Op::Settle, 0)}},
        Case{"LateAnswerAlreadyInBeforeTheNextOperation",
             {Open(kReadKinds), Do(Op::SendRead), WaitFor(-1), Do(Op::TimeOut), Expect(Op::Owed, 1),
              Arrive(kRead110), Expect(Op::Owed, 0), Open(kReadKinds), Do(Op::SendRead), Arrive(kRead110),
              WaitFor(0)}},
        Case{"LateAnswerAcrossOperationsIsNoAnswerToTheNext",
             {Open(kReadKinds), Do(Op::SendRead), WaitFor(-1), Do(Op::TimeOut), Open(kIdentityKinds),
              Do(Op::SendIdentity), Arrive(kStatus0) /* the late read's error status */, WaitFor(-1),
              Arrive(kIdentity), WaitFor(0), Expect(Op::Owed, 0)}},
        // Answered with an error, then given up (an erase's next answer did not
        // come in its time): a device may still follow the error with a success,
        // which is no answer to the next request.
        Case{"ARequestGivenUpAfterAnErrorStillOwesAnAnswer",
             {Open(kStatus), Do(Op::SendWrite), Arrive(kRefused), WaitFor(1), WaitFor(-1), Do(Op::TimeOut),
              Expect(Op::Owed, 1), Open(kIdentityKinds), Do(Op::SendIdentity), Arrive(kStatus0), WaitFor(-1),
              Arrive(kIdentity), WaitFor(0)}},
        Case{"ALateAnswerThatNeverComesSwallowsNoLaterOne",  // the device answered a later request
             {Open(kStatus), Do(Op::SendWrite), WaitFor(-1), Do(Op::TimeOut), Open(kIdentityKinds),
              Do(Op::SendIdentity), Arrive(kIdentity), WaitFor(0), Expect(Op::Owed, 0), Open(kStatus),
              Do(Op::SendWrite), Arrive(kOk), WaitFor(0)}},
        Case{"EchoedFramesAreNoAnswers",
             {Open(kIdentityKinds), Do(Op::SendIdentity), Arrive(kLast),
              {Op::HostSent, "F0 7E 00 06 02 52 00 00 00 00 31 30 30 30 F7"},  // answered even so
              Arrive(kLast), WaitFor(-1), Arrive(kIdentity), WaitFor(0), Open(kStatus), Do(Op::SendWrite),
              Arrive(kLast), WaitFor(-1), Arrive(kOk), WaitFor(0)}},
        Case{"AcknowledgementsEchoOnALoopingLine",
             {Open(kIdentityKinds), Do(Op::SendIdentity), Arrive(kLast), Arrive(kLast), Arrive(kIdentity),
              WaitFor(0), Open(kStatus), Do(Op::SendWrite), Arrive(kLast), Arrive("F0 52 00 00 05 F7"),
              {Op::HostSent, kStatus0}, Arrive(kLast), WaitFor(-1), Arrive(kStatus0), WaitFor(0)}},
        Case{"ACopyOfTheWriteFrameIsAnAnswerWhereTheLineDoesNotLoop",
             {Open(kIdentityKinds), Do(Op::SendIdentity), Arrive(kIdentity), WaitFor(0), Do(Op::PastWindow),
              Open(kStatus), Do(Op::SendWrite), Arrive(kLast), WaitFor(0)}},
        // The line looped (the identity request came back) and then stopped
        // (a block's window closed without its copy): a device that answers the
        // next block with a copy of it is heard again.
        Case{"ALineThatStoppedLoopingIsNoLongerTakenForALoop",
             {Open(kIdentityKinds), Do(Op::SendIdentity), Arrive(kLast), Arrive(kLast), Arrive(kIdentity),
              WaitFor(0), Open(kStatus), Do(Op::SendWrite), Do(Op::PastWindow), Arrive(kOk), WaitFor(0),
              Open(kStatus), Do(Op::SendWrite), Arrive(kLast), WaitFor(0)}},
        Case{"AnEchoAfterTheWindowIsNoEcho",
             {Open(kIdentityKinds), Do(Op::SendIdentity), Arrive(kLast), Arrive(kLast), Arrive(kIdentity),
              WaitFor(0), Open(kStatus), Do(Op::SendWrite), Do(Op::PastWindow), Arrive(kLast), WaitFor(0)}},
        Case{"AnEchoHandledLateIsStillAnEcho",  // the receiver held up on a loaded machine
             {Open(kIdentityKinds), Do(Op::SendIdentity), Arrive(kLast), Arrive(kLast), Arrive(kIdentity),
              WaitFor(0), Open(kStatus), Do(Op::SendWrite), {Op::ArriveHandledLate, kLast}, WaitFor(-1),
              Arrive(kOk), WaitFor(0)}},
        Case{"AnEchoHandledLateBehindADeviceRequestIsStillAnEcho",
             {Open(kIdentityKinds), Do(Op::SendIdentity), Arrive(kLast), Arrive(kLast), Arrive(kIdentity),
              WaitFor(0), Open(kStatus), Do(Op::SendWrite), {Op::RequestAndEchoHandledLate, "F0 52 00 00 05 F7"},
              WaitFor(-1), Arrive(kOk), WaitFor(0)}},
        Case{"TheDevicesOwnIdentityRequestIsAlwaysAnswered",
             {Open(kIdentityKinds), Do(Op::SendIdentity), Arrive(kIdentity), WaitFor(0), Do(Op::PastWindow),
              Arrive("F0 7E 00 06 01 F7"), {Op::HostSent, "F0 7E 00 06 02 52 00 00 00 00 31 30 30 30 F7"}}},
        Case{"SurplusBeforeTheEnd",  // a delayed duplicate, then the last block refused
             {Do(Op::BeginSeries), Open(kStatus), Do(Op::SendWrite), Arrive(kOk), WaitFor(0),  //
              Open(kStatus), Do(Op::SendWrite), Arrive(kOk) /* the first block's again */, WaitFor(0),
              Open(kStatus), Do(Op::SendWrite), Arrive(kOk) /* the second's */, WaitFor(0),
              Arrive(kRefused) /* the last block's own */, Expect(Op::EndSeries, 0)}},
        // A block the device refuses, and a success owed to an earlier block that
        // comes among its answers: it reads like a late success for one of the
        // refused frames, so it cannot accept the block.
        Case{"ASuccessFollowedByAnErrorOfTheSameBlockIsInDoubt",
             {Open(kStatus), Do(Op::SendWrite), Arrive(kRefused), WaitFor(1), Do(Op::SendWrite),
              Arrive(kOk) /* before the second frame's own answer */, WaitFor(0), Arrive(kRefused),
              Expect(Op::Settle, 0)}},
        Case{"ASuccessWhenEveryFrameHadItsErrorIsInDoubt",
             {Open(kStatus), Do(Op::SendWrite), Arrive(kRefused), WaitFor(1), Arrive(kOk) /* in the pause */,
              Do(Op::SendWrite), WaitFor(0), Expect(Op::Settle, 0)}},
        Case{"ASuccessInDoubtIsNotConfirmedByTheRepeatsOwnSuccess",
             {Open(kStatus), Do(Op::SendWrite), Arrive(kRefused), WaitFor(1), Arrive(kOk), Do(Op::SendWrite),
              WaitFor(0), Arrive(kOk), Expect(Op::Settle, 0)}},
        // The last block refused, and a success owed to the block before it that
        // arrives before the worker has taken the refusal: the worker takes the
        // refusal as the refusal it is, and the success in doubt accepts nothing.
        Case{"ARefusalTakenAfterALaterSuccessArrivedIsStillARefusal",
             {Do(Op::BeginSeries), Open(kStatus), Do(Op::SendWrite), Arrive(kOk), WaitFor(0),  //
              Open(kStatus), Do(Op::SendWrite), Arrive(kRefused), Arrive(kOk) /* the first block's again */,
              WaitFor(kReplyErrorOverwritten), Do(Op::SendWrite), WaitFor(0), Expect(Op::Settle, 0)}},
        // A copy of the first block's success is taken for the second block, and
        // each later answer for the block after its own; the third block's refusal
        // is then taken for the fourth, which goes again and is answered twice:
        // every block's count adds up, the third block is missing, and only the
        // count of every answer of the write shows it.
        Case{"ACopyAndARefusalTakenForTheNextBlockShowInTheWrite",
             {Do(Op::BeginSeries), Open(kStatus), Do(Op::SendWrite), Arrive(kOk), WaitFor(0),  //
              Open(kStatus), Do(Op::SendWrite), Arrive(kOk) /* the first block's again */, WaitFor(0),
              Open(kStatus), Do(Op::SendWrite), Arrive(kOk) /* the second's */, WaitFor(0),
              Open(kStatus), Do(Op::SendWrite), Arrive(kRefused) /* the third's */, WaitFor(1),
              Do(Op::SendWrite), Arrive(kOk) /* the fourth's */, WaitFor(0), Arrive(kOk) /* its repeat's */,
              Expect(Op::EndSeries, 0)}},
        Case{"WholeWriteWithARetriedBlock",
             {Do(Op::BeginSeries), Open(kStatus), Do(Op::SendWrite), Arrive(kRefused), WaitFor(1),
              Do(Op::SendWrite), Arrive(kOk), WaitFor(0), Expect(Op::Settle, 1), Open(kStatus), Do(Op::SendWrite),
              Arrive(kOk), WaitFor(0), Expect(Op::EndSeries, 1)}}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver thread that falls behind (a loaded machine): an answer that reached
// the input port within a wait counts for it, though it is handled only after
// the wait's time is up.
class ReceiverBehind : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(out.Open(0), 1);
        ASSERT_EQ(in.Start(0), 1);
    }
    // The read goes out and its answer arrives `answers` times; the receiver
    // handles the first `handledAtOnce` of them now and the rest 100 ms later.
    void ReadAnsweredTimes(int answers, int handledAtOnce) {
        exchange.Open(kAnswerRead, in.ArrivalCount());
        exchange.NoteSent();
        ASSERT_EQ(sender.SendRead(0x7FFE0, 4), 0);
        for (int i = 0; i < answers; ++i) service.SendToHost(deviceIn, Hex(kRead110));
        ASSERT_TRUE(WaitUntil([&] { return in.ArrivalCount() == static_cast<uint64_t>(answers); }));
        for (int i = 0; i < handledAtOnce; ++i) HandleOne();
        late = std::thread([this, rest = answers - handledAtOnce] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int i = 0; i < rest; ++i) HandleOne();
        });
    }
    // The message reaches the input port; the receiver does not handle it yet.
    void ArriveUnhandled(const char* message) {
        const uint64_t before = in.ArrivalCount();
        service.SendToHost(deviceIn, Hex(message));
        ASSERT_TRUE(WaitUntil([&] { return in.ArrivalCount() == before + 1; }));
    }
    // Polls for up to 10 s.
    template <typename Done>
    static bool WaitUntil(Done done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    }
    void SendBlock() {
        exchange.Open(kAnswerStatus, in.ArrivalCount());
        exchange.NoteSent();
        const uint8_t data[4] = {1, 2, 3, 4};
        ASSERT_EQ(sender.SendWriteBlock(0, data, static_cast<int>(0x40000 + 256 * block++), 4), 0);
    }
    void HandleOne() {
        const midi::ReceivedMessage* message = in.WaitForMessage();
        ASSERT_NE(message, nullptr);
        dispatcher.HandleMessage(message->m_pData, message->m_length, message->m_sequence, message->m_arrivedAt);
        exchange.NoteHandled(message->m_sequence);
        in.PopMessage();
    }
    void TearDown() override {
        if (late.joinable()) late.join();
    }

    midi::VirtualMidiService service;
    CapturePort device{service, "MERQ TRV-62"};
    int deviceIn = service.AddInputPort("MERQ TRV-62");
    midi::MidiOutPort out{service};
    midi::MidiInPort in{service};
    FrameSender sender{out};
    ReplyState state;
    RequestExchange exchange{state, [this] { return in.ArrivalCount(); }};
    ReplyDispatcher dispatcher{state, exchange, in, sender};
    std::thread late;
    uint32_t block = 0;
};

TEST_F(ReceiverBehind, AnAnswerThatArrivedInTimeIsTaken) {
    ReadAnsweredTimes(1, 0);
    EXPECT_EQ(exchange.WaitAnswer(20), Wait::Answered) << "taken for a time-out";
}

TEST_F(ReceiverBehind, ASecondAnswerThatArrivedInTheQuietTimeIsSeen) {
    ReadAnsweredTimes(2, 1);
    ASSERT_EQ(exchange.WaitAnswer(0), Wait::Answered);
    EXPECT_FALSE(exchange.Quiet(20)) << "the second answer would stand for the next read";
}

// The first block answered twice, so that each later answer is taken for the
// block after its own, and the third block refused; the refusal reaches the host
// before the fourth block goes out but is handled after, held up by the
// receiver thread or by the service's. Weighed against the frames sent before
// it arrived it is an error for none of them, which the end of the write must
// see: the third block was never written.
class RefusalHandledLate : public ReceiverBehind, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusalHandledLate, IsWeighedAgainstTheFramesSentBeforeItArrived) {
    const bool heldByTheService = GetParam();
    exchange.BeginSeries(in.ArrivalCount());
    SendBlock();
    ArriveUnhandled(kOk);
    HandleOne();
    ASSERT_EQ(exchange.WaitAnswer(0), Wait::Answered);
    SendBlock();
    ArriveUnhandled(kOk);  // the first block's again
    HandleOne();
    ASSERT_EQ(exchange.WaitAnswer(0), Wait::Answered);
    SendBlock();
    ArriveUnhandled(kOk);  // the second block's
    HandleOne();
    ASSERT_EQ(exchange.WaitAnswer(0), Wait::Answered);
    if (heldByTheService) {
        service.HoldInputDelivery(true);
        service.SendToHost(deviceIn, Hex(kRefused));  // the third block's
        ASSERT_TRUE(WaitUntil([&] { return service.InPendingCount(in.Handle()) == 1; }));
        SendBlock();
        service.HoldInputDelivery(false);
    } else {
        ArriveUnhandled(kRefused);  // the third block's
        SendBlock();
    }
    HandleOne();
    ArriveUnhandled(kOk);  // the fourth block's
    HandleOne();
    ASSERT_EQ(exchange.WaitAnswer(0), Wait::Answered);
    EXPECT_EQ(exchange.Status(), 0);
    EXPECT_FALSE(exchange.EndSeries(0)) << "a refused block passed for written";
}

// A short message and a SysEx no request takes, held by the service as a block
// goes out: only the SysEx becomes an arrival on the port (short messages are
// dropped there), so only it may count as arrived before the block; the block's
// own answer is its answer, and the count never goes back.
TEST_F(ReceiverBehind, AShortMessageHeldByTheServiceIsNoArrival) {
    exchange.BeginSeries(in.ArrivalCount());
    service.HoldInputDelivery(true);
    service.SendToHost(deviceIn, Hex("90 40 7F"));
    service.SendToHost(deviceIn, Hex("F0 41 10 42 12 F7"));
    ASSERT_TRUE(WaitUntil([&] { return service.InPendingCount(in.Handle()) >= 1; }));  // both are in
    SendBlock();
    const uint64_t counted = in.ArrivalCount();
    service.HoldInputDelivery(false);
    HandleOne();
    EXPECT_GE(in.ArrivalCount(), counted) << "the arrival count went back";
    ArriveUnhandled(kOk);
    HandleOne();
    EXPECT_EQ(exchange.WaitAnswer(0), Wait::Answered) << "the block's own answer was taken for an earlier arrival";
    EXPECT_TRUE(exchange.EndSeries(0));
}

INSTANTIATE_TEST_SUITE_P(ByTheReceiverOrTheService, RefusalHandledLate, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HeldByTheService" : "HeldByTheReceiver"; });

}  // namespace
