// The simulated device's judgement of the host's frames: each sequence below is
// what a device's firmware would see of a host, and either fits the device's
// exchange or names the frame that does not.
#include "sim/exchange_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>


using sim::ExchangeCheck;
using sim::ExchangeRow;
using Kind = ExchangeCheck::Kind;

namespace {

// One step: a host frame (kind, address, size, `copy` of the block sent before
// it, at `atMs` ms), or an error answer that reaches the host at `atMs`.
struct Frame {
    Kind kind;
    uint32_t address = 0;
    uint32_t size = 0;
    int64_t atMs = 0;
    bool errorAnswer = false;
    bool okAnswer = false;
    bool ownAnswer = false;  // the answer (errorAnswer or okAnswer) is the device's to the frame before
    int deviceRequest = 0;   // a command of the device's own (its number), or 0x7E: an identity request
    bool arrivalTime = false;  // `atMs` is when the frame arrived, not when the host sent it
};

struct Case {
    const char* name;
    std::vector<ExchangeRow> rows;
    std::vector<Frame> frames;
    int violationAt;  // the 1-based host frame named by the one violation; 0: none
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// A short update: MAIN erased, three blocks written.
const std::vector<ExchangeRow> kShort = {{ExchangeRow::Erase, 0x40000, 0x40000}, {ExchangeRow::Write, 0x40000, 768}};

Frame Id(int64_t at = 0) { return {Kind::IdentityRequest, 0, 0, at}; }
Frame Begin(int64_t at = 0) { return {Kind::Begin, 0, 0, at}; }
Frame Erase(uint32_t address, uint32_t size, int64_t at = 0) { return {Kind::Erase, address, size, at}; }
Frame Block(int k, int64_t at = 0, uint32_t size = 256, bool arrival = false) {
    return {Kind::Write, 0x40000u + 256u * k, size, at, false, false, false, 0, arrival};
}
Frame Read(uint32_t address, uint32_t size = 4, int64_t at = 0) { return {Kind::Read, address, size, at}; }
Frame End(int64_t at = 0) { return {Kind::End, 0, 0, at}; }
Frame ErrorAnswer(int64_t at) { return {Kind::Other, 0, 0, at, true}; }
Frame OkAnswer(int64_t at) { return {Kind::Other, 0, 0, at, false, true}; }
// The device's own answer to the frame before, reaching the host at `at`.
Frame Refused(int64_t at) { return {Kind::Other, 0, 0, at, true, false, true}; }
Frame Accepted(int64_t at) { return {Kind::Other, 0, 0, at, false, true, true}; }
// The device asks the host something; the host answers (address 1: an identity reply).
Frame DeviceAsks(int what, int64_t at) { return {Kind::Other, 0, 0, at, false, false, false, what}; }
Frame HostAck(int64_t at, uint32_t status = 0) { return {Kind::HostAnswer, 0, status, at}; }
Frame HostIdentityReply(int64_t at) { return {Kind::HostAnswer, 1, 0, at}; }

std::vector<Frame> UpdateStart() {
    return {Id(), Begin(), Erase(0x7F000, 4096, 600), Erase(0x40000, 0x40000, 700)};
}
std::vector<Frame> Then(std::vector<Frame> a, const std::vector<Frame>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class ExchangeChecks : public ::testing::TestWithParam<Case> {};

TEST_P(ExchangeChecks, JudgeEachHostFrame) {
    ExchangeCheck check(GetParam().rows);
    const auto start = std::chrono::steady_clock::now();
    int number = 0;
    for (const Frame& f : GetParam().frames) {
        const auto at = start + std::chrono::milliseconds(f.atMs);
        if (f.deviceRequest != 0) {
            check.OnDeviceRequest(f.deviceRequest == 0x7E
                                      ? std::vector<uint8_t>{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}
                                      : std::vector<uint8_t>{0xF0, 0x52, 0x00, 0x00,
                                                             static_cast<uint8_t>(f.deviceRequest), 0xF7});
            continue;
        }
        if (f.errorAnswer || f.okAnswer) {
            check.OnAnswer({0xF0, 0x52, 0x00, 0x00, 0x00, static_cast<uint8_t>(f.errorAnswer ? 1 : 0), 0xF7}, at);
            if (f.ownAnswer) check.OnFrameAnswer(f.okAnswer, at);
            continue;
        }
        ++number;
        // A frame's bytes stand for its kind, address and size (a copy has the same).
        std::vector<uint8_t> bytes = {static_cast<uint8_t>(f.kind), static_cast<uint8_t>(f.address >> 8),
                                      static_cast<uint8_t>(f.address >> 16), static_cast<uint8_t>(f.size >> 8),
                                      static_cast<uint8_t>(f.size)};
        if (f.kind == Kind::HostAnswer) {
            bytes = f.address == 1 ? std::vector<uint8_t>{0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0, 0, 0, 0, 0xF7}
                                   : std::vector<uint8_t>{0xF0, 0x52, 0x00, 0x00, 0x00,
                                                          static_cast<uint8_t>(f.size), 0xF7};
        }
        check.OnHostFrame(f.kind, f.address, f.size, bytes, at, f.arrivalTime);
    }
    const auto& violations = check.Violations();
    if (GetParam().violationAt == 0) {
        EXPECT_TRUE(violations.empty()) << violations.front();
        return;
    }
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].rfind("host frame " + std::to_string(GetParam().violationAt) + ",", 0), 0u)
        << violations[0];
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ExchangeChecks,
    ::testing::Values(
        Case{"AnUpdate", kShort, Then(UpdateStart(), {Block(0, 800), Block(1, 810), Block(2, 820), End(1900)}), 0},
        Case{"AVersionCheck", kShort, {Id(), Read(0x3FFE0), Read(0xBFFE0), Read(0x7FFE0)}, 0},
        Case{"TheReleaseUpdateHasNoReadBack", kShort,
             Then(UpdateStart(), {Block(0, 800), Block(1, 810), Block(2, 820), Read(0x40000, 256, 900)}), 8},
        Case{"AReadOfTheMainVersionInAnUpdate", kShort, Then(UpdateStart(), {Read(0x7FFE0, 4, 800)}), 5},
        Case{"VersionsOutOfOrder", kShort, {Id(), Read(0xBFFE0)}, 2},
        Case{"ABlockAgainAfterAnErrorAnswer", kShort,
             Then(UpdateStart(), {Block(0, 800), ErrorAnswer(805), Block(0, 920), Block(1, 930), Block(2, 940),
                                  End(2000)}),
             0},
        Case{"ABlockAgainAfterItsTimeOut", kShort,
             Then(UpdateStart(), {Block(0, 800), Block(0, 1900), Block(1, 1910), Block(2, 1920), End(3000)}), 0},
        Case{"ABlockAgainThatTheDeviceHadAccepted", kShort, Then(UpdateStart(), {Block(0, 800), Block(0, 950)}), 6},
        Case{"ABlockAgainWithoutThePause", kShort,
             Then(UpdateStart(), {Block(0, 800), ErrorAnswer(801), Block(0, 850)}), 6},
        Case{"ABlockAgainJustUnderThePauseByWhenItArrived", kShort,
             Then(UpdateStart(), {Block(0, 800), ErrorAnswer(801), Block(0, 895, 256, true)}), 0},
        Case{"AnErrorAnswerJustBeforeThePreviousCopyExcusesNothing", kShort,
             Then(UpdateStart(), {Block(0, 800), ErrorAnswer(805), Block(0, 1100), ErrorAnswer(940), Block(0, 1300)}), 7},
        Case{"AnErrorAnswerFromLongBeforeExcusesNothing", kShort,
             Then(UpdateStart(), {ErrorAnswer(702), Block(0, 3000), Block(0, 3200)}), 6},
        // The next frame only after a success for the one before.
        Case{"ANextBlockAfterTheBlockBeforeWasRefused", kShort,
             Then(UpdateStart(), {Block(0, 800), Refused(805), Block(1, 920)}), 6},
        Case{"ANextBlockBeforeTheRefusalReachedTheHost", kShort,
             Then(UpdateStart(), {Block(0, 800), Refused(900), Block(1, 850)}), 0},
        Case{"ANextBlockAfterARefusalAndThenASuccess", kShort,
             Then(UpdateStart(), {Block(0, 800), Refused(805), Block(0, 920), Accepted(925), Block(1, 930), Accepted(935),
                                  Block(2, 940), Accepted(945), End(2000)}),
             0},
        // Another request's success, duplicated by the device, reached the host
        // after the block went out: the host can have taken it for the block's.
        Case{"ANextBlockAfterARefusalAndADuplicatedSuccess", kShort,
             Then(UpdateStart(), {Block(0, 800), OkAnswer(803), Refused(805), Block(1, 920)}), 0},
        Case{"TheEndFrameAfterTheLastBlockWasRefused", kShort,
             Then(UpdateStart(), {Block(0, 800), Block(1, 810), Block(2, 820), Refused(825), End(1900)}), 8},
        Case{"TheWholeEraseAfterTheTailEraseWasRefused", kShort,
             {Id(), Begin(), Erase(0x7F000, 4096, 600), Refused(605), Erase(0x40000, 0x40000, 700)}, 4},
        Case{"AnEraseSentAgain", kShort, {Id(), Begin(), Erase(0x7F000, 4096, 600), Erase(0x7F000, 4096, 800)}, 4},
        // A refused erase goes again once the line has been quiet for 2 s.
        Case{"AnEraseAgainAfterAnErrorOnceTheLineIsQuiet", kShort,
             {Id(), Begin(), Erase(0x7F000, 4096, 600), ErrorAnswer(610), OkAnswer(700), Erase(0x7F000, 4096, 2700),
              Erase(0x40000, 0x40000, 2800), Block(0, 2900), Block(1, 2910), Block(2, 2920), End(4000)},
             0},
        Case{"AnEraseAgainBeforeTheLineIsQuiet", kShort,
             {Id(), Begin(), Erase(0x7F000, 4096, 600), ErrorAnswer(610), OkAnswer(1000), Erase(0x7F000, 4096, 2700)},
             4},
        Case{"AnEraseAgainAfterAnErrorFromBeforeIt", kShort,
             {Id(), Begin(), ErrorAnswer(400), Erase(0x7F000, 4096, 600), Erase(0x7F000, 4096, 3000)}, 4},
        Case{"AnEraseAgainAfterItsTimeOutThoughTheLineIsBusy", kShort,
             {Id(), Begin(), Erase(0x7F000, 4096, 600), ErrorAnswer(610), OkAnswer(30000), Erase(0x7F000, 4096, 30700)},
             0},
        Case{"EightCopiesOfAnErase", kShort,
             [] {
                 std::vector<Frame> frames = {Id(), Begin()};
                 for (int i = 0; i < 8; ++i) {
                     frames.push_back(Erase(0x7F000, 4096, 600 + 3000 * i));
                     frames.push_back(ErrorAnswer(610 + 3000 * i));
                 }
                 return frames;
             }(),
             2 + 8},
        Case{"TheEraseOfTheWholeRangeFirst", kShort, {Id(), Begin(), Erase(0x40000, 0x40000, 600)}, 3},
        Case{"ABlockLeftOut", kShort, Then(UpdateStart(), {Block(0, 800), Block(2, 810)}), 6},
        Case{"AnEarlierBlockAgain", kShort, Then(UpdateStart(), {Block(0, 800), Block(1, 810), Block(0, 2000)}), 7},
        Case{"TheEndBeforeTheLastBlock", kShort, Then(UpdateStart(), {Block(0, 800), Block(1, 810), End(1900)}), 7},
        Case{"ABlockOfTheWrongSize", kShort, Then(UpdateStart(), {Block(0, 800, 128)}), 5},
        Case{"ABlockBeforeTheBegin", kShort, {Id(), Block(0)}, 2},
        Case{"ABeginWithoutIdentity", kShort, {Begin()}, 1},
        // Answers of the host's only to what the device asked.
        Case{"AnAcknowledgementOfADeviceCommand", kShort, {Id(0), DeviceAsks(0x04, 5), HostAck(6)}, 0},
        Case{"AnIdentityReplyToTheDevicesRequest", kShort, {DeviceAsks(0x7E, 5), HostIdentityReply(6), Id(10)}, 0},
        Case{"AnAcknowledgementUnasked", kShort, {Id(0), HostAck(6)}, 2},
        Case{"AnAcknowledgementWithAnErrorStatus", kShort, {Id(0), DeviceAsks(0x01, 5), HostAck(6, 3)}, 2},
        Case{"TwoAnswersToOneRequest", kShort, {DeviceAsks(0x7E, 5), HostIdentityReply(6), HostIdentityReply(7)}, 2},
        // An update that stopped without its end frame, and a new one: what a
        // second press of "Execute" (or an update that starts over) looks like.
        Case{"AnUpdateStartedOver", kShort,
             Then(Then(UpdateStart(), {Block(0, 800), Block(1, 810)}),
                  {Id(3000), Begin(3010), Erase(0x7F000, 4096, 3600), Erase(0x40000, 0x40000, 3700), Block(0, 3800),
                   Block(1, 3810), Block(2, 3820), End(4900)}),
             0},
        Case{"ThirtyThreeCopiesOfABlock", kShort,
             [] {
                 std::vector<Frame> frames = UpdateStart();
                 for (int i = 0; i < 33; ++i) frames.push_back(Block(0, 800 + 1100 * i));
                 return frames;
             }(),
             4 + 33},
        // Rows in the BOOT area: the boot version is read first; the rows are
        // carried out, or all passed over when BOOT is current.
        Case{"BootRowsCarriedOut",
             {{ExchangeRow::Erase, 0, 0x40000}, {ExchangeRow::Write, 0, 256}},
             {Id(), Begin(), Read(0x3FFE0, 4, 10), Erase(0x3F000, 4096, 600), Erase(0, 0x40000, 700),
              {Kind::Write, 0, 256, 800}, End(1900)},
             0},
        Case{"BootRowsPassedOver",
             {{ExchangeRow::Erase, 0, 0x40000}, {ExchangeRow::Write, 0, 256}},
             {Id(), Begin(), Read(0x3FFE0, 4, 10), End(1600)},
             0},
        Case{"BootRowsWithoutTheBootRead",
             {{ExchangeRow::Erase, 0, 0x40000}, {ExchangeRow::Write, 0, 256}},
             {Id(), Begin(), Erase(0x3F000, 4096, 600)},
             3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
