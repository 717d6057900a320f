// What each operation leaves in the window, change by change and in order,
// without a window: the engine against the simulated device, with the recorder
// standing in for the dialog. One row per operation and per way it ends (the
// failure rows of erase and write, of the update sequence and of the version
// check, an update that starts over), a port that refuses a frame, the close
// during an operation, ports that do not open, and a press while busy. A short write table (3 blocks) keeps each row readable whole.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/region_table.h"
#include "platform/clock.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/time_scale.h"

using sim::FaultRule;
using sim::FrameKind;
using sim::SimConfig;
using testing_support::EngineHarness;

namespace {

// Erases 0x40000..0x41FFF (the last 4096 bytes first), then writes 768 bytes of
// image 143 there in three blocks.
constexpr ImageRegion kShortTable[] = {
    {RegionErase, 0x40000, 0x2000, 0},
    {RegionWrite, 0x40000, 768, 143},
};
// A boot row first: the device's boot version is read before anything else.
constexpr ImageRegion kBootTable[] = {
    {RegionErase, 0, 0x2000, 0},
    {RegionWrite, 0x40000, 768, 143},
};

// Several replies to one request, 2000 ms apart (far more than the worker's pause).
FaultRule Replies(FrameKind kind, int64_t address, int times, std::vector<int> replies) {
    return FaultRule{kind, address, 0, times, std::move(replies), 0, false, 2000};
}

std::string Joined(const std::vector<std::string>& events, size_t from = 0) {
    std::string text;
    for (size_t i = from; i < events.size(); ++i) text += events[i] + "\n";
    return text;
}

// Waits until the events are `expected`, whole; false if they were not within `ms`.
bool WaitForEvents(const testing_support::RecordingFeedback& feedback, const std::string& expected, int ms) {
    const auto deadline = platform::Clock::RealDeadline(ms);
    while (Joined(feedback.Events()) != expected) {
        if (platform::Clock::Now() > deadline) return false;
        platform::SleepRealMs(1);
    }
    return true;
}

// The controls an update's start disables, and the step it starts with.
const std::string kUpdateStart =
    "disable 1000\ndisable 1001\ndisable 1\ndisable 1004\ndisable 1007\ntext 1006 '0/2'\n";
// A version check's start: "Version Check" stays enabled; the fields are cleared.
const std::string kCheckStart = "disable 1000\ndisable 1001\ndisable 1\ndisable 1004\n"
                                "text 1006 ''\ntext 1003 ''\npos 0\n";
// The begin frame, accepted; the erase row.
const std::string kBegin = "text 1003 'Erasing Flash memory.'\ntext 1003 ''\n";
const std::string kErase = "text 1006 '1/2'\nrange 0..10\n"
                           "pos 1\ntext 1003 'Erasing Flash memory.'\npos 10\n"
                           "pos 1\ntext 1003 'Erasing Flash memory.'\npos 10\n";
const std::string kWriteStart = "text 1006 '2/2'\nrange 0..768\ntext 1003 'Data transmit  0 / 768 '\n";
const std::string kWrite = kWriteStart +
                           "pos 256\ntext 1003 'Data transmit  256 / 768 '\n"
                           "pos 512\ntext 1003 'Data transmit  512 / 768 '\npos 768\n";
const std::string kRestore = "enable 1\nenable 1004\n";
const std::string kClear = "text 1006 ''\ntext 1003 ''\npos 0\n";
const std::string kStartingOver = "text 1003 'An answer was in doubt: starting over.'\n";
std::string Box(const char* text) { return std::string("box '") + text + "'\n"; }

// A copied success and a refusal come in one after the other: whether the worker
// reads the refusal before it sends the next block is the scheduler's choice, so
// a pass in doubt may get a block or two further before its counts show the
// doubt (seen under Wine). Such a pass is judged by its texts up to the second
// block and by how it ends; a pass that completes keeps every line.
std::string WithoutProgressPastSecondBlockOfADoubt(const std::string& events) {
    std::istringstream in(events);
    std::string line, out, pending;
    bool afterSecondBlock = false;
    while (std::getline(in, line)) {
        if (afterSecondBlock) {
            if (line.rfind("pos ", 0) == 0 || line.rfind("text 1003 'Data transmit ", 0) == 0) {
                pending += line + "\n";
                continue;
            }
            const bool endsInDoubt = line + "\n" == kStartingOver || line.rfind("box ", 0) == 0;
            if (!endsInDoubt) out += pending;
            pending.clear();
            afterSecondBlock = false;
        }
        out += line + "\n";
        if (line == "text 1003 'Data transmit  256 / 768 '") afterSecondBlock = true;
    }
    return out + pending;
}

// Block 0's answer copied into block 1's wait, then block 2 refused once: each
// block's count adds up, but whose answer was taken cannot be shown, and the
// update starts over from the identity request. `times` 2: in the second pass too.
void CopyThenRefusal(SimConfig& c, int times) {
    FaultRule copied{FrameKind::Write, 0x40000, 0, times, {sim::kNormalReply}, 0, false, 0};
    copied.copyAtRequest = 1;
    c.rules.push_back(copied);
    c.rules.push_back(FaultRule{FrameKind::Write, 0x40200, 0, times, {1}, 0, false, 0});
}

struct Row {
    const char* name;
    bool versionCheck;
    std::function<void(SimConfig&)> setup;
    std::string expected;
    RegionTable table = kShortTable;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class OperationTable : public ::testing::TestWithParam<Row> {};

TEST_P(OperationTable, LeavesItsTextsAndStatesInOrder) {
    const Row& row = GetParam();
    platform::ScopedClockScale fast(testclock::Fast(0.05));
    SimConfig config;
    config.mainVersion = "1.05";
    if (row.setup) row.setup(config);
    EngineHarness h(config);
    h.SetRegionTable(row.table);
    ASSERT_TRUE(row.versionCheck ? h.RunVersionCheck() : h.RunUpdate());
    const std::string events = Joined(h.feedback.Events());
    if (row.expected.find(kStartingOver) == std::string::npos)
        EXPECT_EQ(events, row.expected);
    else
        EXPECT_EQ(WithoutProgressPastSecondBlockOfADoubt(events), WithoutProgressPastSecondBlockOfADoubt(row.expected));
    EXPECT_FALSE(h.core->Busy());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OperationTable,
    ::testing::Values(
        Row{"UpdateCompleted", false, nullptr,
            kUpdateStart + kBegin + kErase + kWrite +
                "text 1003 'Version update completed.'\n" + kRestore + "disable 1\n"},
        // The update sequence's failures: the box, then the fields cleared, then the controls.
        Row{"IdentityNeverAnswered", false,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::IdentityRequest, -1, 3, {})); },
            kUpdateStart + Box("Time out error(1)") + kClear + kRestore},
        Row{"IdentityErrorStatus", false,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::IdentityRequest, -1, 1, {3})); },
            kUpdateStart + Box("Illegal device connected.") + kClear + kRestore},
        Row{"WrongModel", false, [](SimConfig& c) { c.modelCode = 8; },
            kUpdateStart + Box("Illegal device connected.") + kClear + kRestore},
        Row{"BeginNeverAnswered", false, [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::Begin, -1, 1, {})); },
            kUpdateStart + "text 1003 'Erasing Flash memory.'\n" + Box("Time out error(2)") + kClear + kRestore},
        Row{"NotInUpdateMode", false, [](SimConfig& c) { c.inUpdateMode = false; },
            kUpdateStart + kBegin + Box("Please set the Version update mode.") + kClear + kRestore},
        Row{"BeginErrorStatus", false, [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::Begin, -1, 1, {3})); },
            kUpdateStart + kBegin + Box("Transfer error occurred.") + kClear + kRestore},
        // Erase and write failures: the fields keep what they showed last.
        Row{"EraseNeverAnswered", false,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::Erase, 0x40000, 1, {})); },
            kUpdateStart + kBegin + "text 1006 '1/2'\nrange 0..10\n"
                "pos 1\ntext 1003 'Erasing Flash memory.'\npos 10\n"
                "pos 1\ntext 1003 'Erasing Flash memory.'\n" + Box("Time out error(3)") + kRestore},
        Row{"EraseSevenErrors", false,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::Erase, 0x41000, 7, {5})); },
            kUpdateStart + kBegin + "text 1006 '1/2'\nrange 0..10\n" +
                [] {
                    std::string tries;
                    for (int i = 0; i < 7; ++i) tries += "pos 1\ntext 1003 'Erasing Flash memory.'\n";
                    return tries;
                }() + Box("Transfer error occurred.") + kRestore},
        Row{"BlockTimesOut32Times", false,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::Write, 0x40100, 32, {})); },
            kUpdateStart + kBegin + kErase + kWriteStart + "pos 256\n" +
                [] {
                    std::string tries;
                    for (int i = 0; i < 32; ++i) tries += "text 1003 'Data transmit  256 / 768 '\n";
                    return tries;
                }() + Box("Time out error(4)") + kRestore},
        Row{"BlockRefused32Times", false,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::Write, 0x40200, 32, {1})); },
            kUpdateStart + kBegin + kErase + kWriteStart + "pos 256\ntext 1003 'Data transmit  256 / 768 '\npos 512\n" +
                [] {
                    std::string tries;
                    for (int i = 0; i < 32; ++i) tries += "text 1003 'Data transmit  512 / 768 '\n";
                    return tries;
                }() + Box("Transfer error occurred.") + kRestore},
        // Answers in doubt: the status says so, and the second pass starts with
        // its step, as the first did; once more in doubt, the write's failure.
        Row{"InDoubtStartsOver", false, [](SimConfig& c) { CopyThenRefusal(c, 1); },
            kUpdateStart + kBegin + kErase + kWriteStart + "pos 256\ntext 1003 'Data transmit  256 / 768 '\n" +
                kStartingOver + "text 1006 '0/2'\n" + kBegin + kErase + kWriteStart +
                "pos 256\ntext 1003 'Data transmit  256 / 768 '\n"
                "pos 512\ntext 1003 'Data transmit  512 / 768 '\ntext 1003 'Data transmit  512 / 768 '\npos 768\n"
                "text 1003 'Version update completed.'\n" + kRestore + "disable 1\n"},
        Row{"InDoubtTwice", false, [](SimConfig& c) { CopyThenRefusal(c, 2); },
            kUpdateStart + kBegin + kErase + kWriteStart + "pos 256\ntext 1003 'Data transmit  256 / 768 '\n" +
                kStartingOver + "text 1006 '0/2'\n" + kBegin + kErase + kWriteStart +
                "pos 256\ntext 1003 'Data transmit  256 / 768 '\n" + Box("Transfer error occurred.") + kRestore},
        // A failure of the second pass before it programs clears the fields, as
        // the first pass's would.
        Row{"StartOverIdentityNeverAnswered", false,
            [](SimConfig& c) {
                CopyThenRefusal(c, 1);
                c.rules.push_back(FaultRule{FrameKind::IdentityRequest, -1, 1, 3, {}, 0, false, 2000});
            },
            kUpdateStart + kBegin + kErase + kWriteStart + "pos 256\ntext 1003 'Data transmit  256 / 768 '\n" +
                kStartingOver + "text 1006 '0/2'\n" + Box("Time out error(1)") + kClear + kRestore},
        Row{"BootReadNeverAnswered", false,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::Read, 0x3FFE0, 1, {})); },
            kUpdateStart + kBegin + Box("Time out error(5)") + kRestore, kBootTable},
        Row{"BootReadErrorStatus", false,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::Read, 0x3FFE0, 1, {3})); },
            kUpdateStart + kBegin + Box("Transfer error occurred.") + kRestore, kBootTable},
        // The version check: the report, or the box; the fields stay cleared.
        Row{"VersionCheckCompleted", true, nullptr,
            kCheckStart + "box 'BOOT:\t\t1.00         \nSUB: \t\t1.00         \nMAIN:\t\t1.05 -> 1.10 '\n" + kRestore},
        Row{"CheckIdentityNeverAnswered", true,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::IdentityRequest, -1, 3, {})); },
            kCheckStart + Box("Time out error(1)") + kRestore},
        Row{"CheckIdentityErrorStatus", true,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::IdentityRequest, -1, 1, {3})); },
            kCheckStart + Box("Illegal device connected.") + kRestore},
        Row{"CheckWrongModel", true, [](SimConfig& c) { c.modelCode = 6; },
            kCheckStart + Box("Illegal device connected.") + kRestore},
        Row{"CheckSubReadNeverAnswered", true,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::Read, 0xBFFE0, 1, {})); },
            kCheckStart + Box("Time out error(6)") + kRestore},
        Row{"CheckReadBadCrc", true,
            [](SimConfig& c) { c.rules.push_back(Replies(FrameKind::Read, 0x7FFE0, 1, {sim::kCorruptCrc})); },
            kCheckStart + Box("Illegal device connected.") + kRestore}),
    [](const auto& info) { return std::string(info.param.name); });

// The output port refuses the identity request: the worker's own "Can't open
// MIDI Out device."; an update's fields are cleared as for the other identity
// failures, a check's were cleared at its start.
TEST(OperationTableRows, IdentityRefusedByPort) {
    for (const bool versionCheck : {false, true}) {
        SCOPED_TRACE(versionCheck ? "version check" : "update");
        EngineHarness h;
        h.SetRegionTable(kShortTable);
        h.service.FailOperation(midi::VirtualMidiService::Op::OutLongMsg, 1);
        ASSERT_TRUE(versionCheck ? h.RunVersionCheck() : h.RunUpdate());
        EXPECT_EQ(Joined(h.feedback.Events()), versionCheck
                                                   ? kCheckStart + Box("Can't open MIDI Out device.") + kRestore
                                                   : kUpdateStart + Box("Can't open MIDI Out device.") + kClear + kRestore);
    }
}

// The port refuses the end frame once every block is in: no completed update,
// and the fields show where it stopped.
TEST(OperationTableRows, EndFrameRefusedByPort) {
    platform::ScopedClockScale fast(testclock::Fast(0.05));
    EngineHarness h;
    h.SetRegionTable(kShortTable);
    // Just before the last block's progress is handed over, the end frame is the
    // next frame to go out.
    bool armed = false;
    h.feedback.betweenHandOvers = [&] {
        const std::vector<std::string> events = h.feedback.Events();
        if (armed || h.Count(FrameKind::Write) != 3 || events.empty() ||
            events.back() != "text 1003 'Data transmit  512 / 768 '") {
            return;
        }
        armed = true;
        h.service.FailOperation(midi::VirtualMidiService::Op::OutLongMsg, 1);
    };
    ASSERT_TRUE(h.RunUpdate());
    EXPECT_TRUE(armed);
    EXPECT_EQ(Joined(h.feedback.Events()), kUpdateStart + kBegin + kErase + kWrite + Box("Transfer error occurred.") + kRestore);
    EXPECT_TRUE(h.device.LogOf(FrameKind::End).empty());
    ASSERT_TRUE(h.feedback.LastOutcome());
    EXPECT_EQ(h.feedback.LastOutcome()->end, OperationEvents::Outcome::End::Failed);
}

// Closing while a block waits for its answer: nothing changes after the close.
TEST(OperationTableRows, ClosingDuringTheWrite) {
    SimConfig config;
    config.rules.push_back(Replies(FrameKind::Write, 0x40100, 1, {}));
    EngineHarness h(config);
    h.SetRegionTable(kShortTable);
    h.core->OnExecute(0, 0);
    // The second block went out and its offset is shown: the worker now waits.
    const std::string waiting =
        kUpdateStart + kBegin + kErase + kWriteStart + "pos 256\ntext 1003 'Data transmit  256 / 768 '\n";
    ASSERT_TRUE(WaitForEvents(h.feedback, waiting, 60000)) << Joined(h.feedback.Events());
    h.core->OnDestroy();
    ASSERT_TRUE(h.WaitForWorkers(std::chrono::seconds(5)));
    EXPECT_EQ(Joined(h.feedback.Events()), waiting);
}

// Ports that do not open: the box alone; the controls are as they were.
TEST(OperationTableRows, PortsThatDoNotOpen) {
    EngineHarness h;
    h.core->OnExecute(5, 0);
    h.core->OnVersionCheck(0, -1);
    EXPECT_EQ(Joined(h.feedback.Events()), Box("Can't open MIDI Out device.") + Box("Can't open MIDI In device."));
    EXPECT_FALSE(h.core->Busy());
}

// A press while an operation runs: the box alone, and the operation goes on.
TEST(OperationTableRows, InProgress) {
    SimConfig config;
    config.replyDelayMs = 50;
    EngineHarness h(config);
    h.SetRegionTable(kShortTable);
    h.core->OnVersionCheck(0, 0);
    const size_t started = h.feedback.EventCount();
    h.core->OnVersionCheck(0, 0);
    h.core->OnExecute(0, 0);
    const auto events = h.feedback.Events();
    EXPECT_EQ(Joined(events, started), Box("In Progress.") + Box("In Progress."));
    ASSERT_TRUE(h.WaitForWorkers());
    EXPECT_EQ(h.feedback.Boxes().back().caption, "Version Information") << "the check went on";
}

}  // namespace
