#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "tests/support/time_scale.h"
#include "platform/clock.h"
#include "res/embedded_images.h"
#include "res/resource_ids.h"
#include "res/strings.h"
#include "tests/support/engine_fixture.h"
#include "app/operation_presenter.h"

using sim::FaultRule;
using sim::FrameKind;
using sim::SimConfig;
using testing_support::EngineHarness;

namespace {

// Copies an embedded image into a vector, so that a test can compare it with the vector ReadFlash
// returns, length included.
std::vector<uint8_t> Image(int id) {
    ImageView view;
    EXPECT_TRUE(FindImage(id, &view));
    return std::vector<uint8_t>(view.data, view.data + view.size);
}

TEST(Update, FullUpdateOfThisRelease) {
    EngineHarness h;
    const auto before = h.device.ReadFlash(0, sim::kFlashSize);
    ASSERT_TRUE(h.RunUpdate());

    // The frames in order: identity, begin, two erases, 1024 writes, end.
    const auto log = h.device.Log();
    ASSERT_EQ(log.size(), 1u + 1 + 2 + 1024 + 1);
    EXPECT_EQ(log[0].kind, FrameKind::IdentityRequest);
    EXPECT_EQ(log[1].kind, FrameKind::Begin);
    EXPECT_EQ(log[2].kind, FrameKind::Erase);
    EXPECT_EQ(log[2].address, 0x7F000u);
    EXPECT_EQ(log[2].size, 4096u);
    EXPECT_EQ(log[3].kind, FrameKind::Erase);
    EXPECT_EQ(log[3].address, 0x40000u);
    EXPECT_EQ(log[3].size, 262144u);
    for (size_t k = 0; k < 1024; ++k) {
        ASSERT_EQ(log[4 + k].kind, FrameKind::Write);
        ASSERT_EQ(log[4 + k].address, 0x40000u + 256 * k);
        ASSERT_EQ(log[4 + k].size, 256u);
        ASSERT_EQ(log[4 + k].bytes.size(), 311u);
    }
    EXPECT_EQ(log.back().kind, FrameKind::End);

    // MAIN now holds image 143, and nothing outside it changed.
    const auto after = h.device.ReadFlash(0, sim::kFlashSize);
    EXPECT_TRUE(std::equal(after.begin() + 0x40000, after.begin() + 0x80000, Image(143).begin()));
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 0x40000, before.begin()));
    EXPECT_TRUE(std::equal(after.begin() + 0x80000, after.end(), before.begin() + 0x80000));

    EXPECT_EQ(h.feedback.Text(IDC_STEP_TEXT), "2/2");
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_EQ(h.feedback.Range(), std::make_pair(0, 262144));
    EXPECT_EQ(h.feedback.Pos(), 262144);
    EXPECT_FALSE(h.feedback.Enabled(IDC_EXECUTE));
    EXPECT_TRUE(h.feedback.Enabled(IDC_RESCAN));
    EXPECT_FALSE(h.feedback.Enabled(IDC_VERSION_CHECK));
    EXPECT_FALSE(h.core->Busy());
    EXPECT_TRUE(h.feedback.Boxes().empty());
    // The typed results: the identity as the device answered, one outcome.
    EXPECT_EQ(h.feedback.Identities(), (std::vector<std::pair<int, int>>{{0x72, 7}}));
    ASSERT_EQ(h.feedback.Outcomes().size(), 1u);
    EXPECT_EQ(h.feedback.Outcomes()[0].end, OperationEvents::Outcome::End::Completed);
    EXPECT_EQ(h.feedback.Outcomes()[0].failure, OperationEvents::Failure::None);
}

// The dialog thread runs a user's press of "Execute" between any two hand-overs
// of the worker (as the window's event loop does): the end of a completed update
// must leave no moment in which the press starts anything or is refused.
TEST(Update, APressBetweenTheHandOversOfTheEndStartsNothing) {
    EngineHarness h;
    std::atomic<int> presses{0};
    // The hook looks at the controls as a user could find them at that moment. If the completed
    // text were shown while Execute was still enabled, it would press the button and so expose the
    // wrong order.
    h.feedback.betweenHandOvers = [&] {
        // Only a button that is enabled can be pressed.
        if (h.feedback.Enabled(IDC_EXECUTE) && h.feedback.Text(IDC_STATUS_TEXT) == "Version update completed." &&
            presses++ == 0) {
            // The counter is raised last in the condition, so it counts just the moments when a
            // press was possible, and the comparison with 0 limits the real presses to one.
            h.core->OnExecute(0, 0);
        }
    };
    h.core->OnExecute(0, 0);
    ASSERT_TRUE(h.WaitForWorkers());
    // The hook refers to the local counter, which is destroyed before the harness. It is removed
    // once the workers have ended, so no thread can be inside it while it is replaced.
    h.feedback.betweenHandOvers = nullptr;
    EXPECT_EQ(presses.load(), 0) << "Execute was enabled before the end state was complete";
    EXPECT_TRUE(h.feedback.Boxes().empty());
    // A press that had started a second update would show up here as a second identity request.
    EXPECT_EQ(h.Count(FrameKind::IdentityRequest), 1u);
    EXPECT_FALSE(h.feedback.Enabled(IDC_EXECUTE));
    EXPECT_TRUE(h.feedback.Enabled(IDC_RESCAN));
    EXPECT_FALSE(h.core->Busy());
}

TEST(Update, ProgressAndStatusAsTheUserSeesThem) {
    EngineHarness h;
    ASSERT_TRUE(h.RunUpdate());
    const auto events = h.feedback.Events();
    // Gives the index of the first event equal to the text, or the number of events when there is
    // none. A missing event on the left of a comparison therefore fails it.
    auto at = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) - events.begin(); };
    // Controls disabled in order before anything else; then 0/2 ... 1/2 ... 2/2.
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 5),
              (std::vector<std::string>{"disable 1000", "disable 1001", "disable 1", "disable 1004", "disable 1007"}));
    EXPECT_LT(at("text 1006 '0/2'"), at("text 1003 'Erasing Flash memory.'"));
    EXPECT_LT(at("text 1006 '1/2'"), at("range 0..10"));
    EXPECT_LT(at("range 0..10"), at("text 1006 '2/2'"));
    EXPECT_LT(at("text 1006 '2/2'"), at("range 0..262144"));
    // The text gives the bytes sent before the current block, so the last one reads 262144 - 256 =
    // 261888 and the full size never has to appear in it.
    EXPECT_LT(at("text 1003 'Data transmit  0 / 262144 '"), at("text 1003 'Data transmit  261888 / 262144 '"));
    // The erase bar: 1, 10, 1, 10; the write bar climbs to the end.
    const auto positions = h.feedback.Positions();
    // Four positions belong to the two erases and at least 1024 to the blocks, one for each block
    // written.
    ASSERT_GE(positions.size(), 4u + 1024);
    EXPECT_EQ(std::vector<int>(positions.begin(), positions.begin() + 4), (std::vector<int>{1, 10, 1, 10}));
    // The bar moves after a block is accepted, so its first write position is 256 while the text
    // began at 0.
    EXPECT_EQ(positions[4], 256);
    EXPECT_EQ(positions.back(), 262144);
}

TEST(Update, DeviceAnsweringTheSecondIdentityRequest) {
    platform::ScopedClockScale fast(testclock::Fast(0.02));
    SimConfig config;
    // An empty reply list means silence, and the rule applies once: the first request times out
    // and the second is answered normally. Three silent requests would end the update, as
    // IdentityNeverAnswered shows.
    config.rules.push_back(FaultRule{FrameKind::IdentityRequest, -1, 0, 1, {}, 0, false});
    EngineHarness h(config);
    ASSERT_TRUE(h.RunUpdate());
    EXPECT_EQ(h.Count(FrameKind::IdentityRequest), 2u);
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
}

TEST(Update, RetriesThatSucceedCarryOn) {
    platform::ScopedClockScale fast(testclock::Fast(0.02));
    SimConfig config;
    // 31 failures of one block (time-outs and errors mixed), then accepted.
    config.rules.push_back(FaultRule{FrameKind::Write, 0x40100, 0, 20, {}, 0, false});
    config.rules.push_back(FaultRule{FrameKind::Write, 0x40100, 0, 11, {9}, 0, false});
    // The next block fails 31 times again: its counter started from 0.
    config.rules.push_back(FaultRule{FrameKind::Write, 0x40200, 0, 31, {9}, 0, false});
    EngineHarness h(config);
    ASSERT_TRUE(h.RunUpdate());
    EXPECT_TRUE(h.feedback.Boxes().empty());
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_EQ(h.Count(FrameKind::Begin), 1u) << "the retries proved every block";
    // Every attempt of a block is the very same frame.
    std::vector<sim::LoggedFrame> attempts;
    for (const auto& f : h.device.LogOf(FrameKind::Write)) {
        if (f.address == 0x40100) attempts.push_back(f);
    }
    ASSERT_GE(attempts.size(), 32u);
    for (const auto& a : attempts) EXPECT_EQ(a.bytes, attempts[0].bytes);
    EXPECT_EQ(h.device.ReadFlash(0x40000, 0x40000), Image(143));
}

// Error answers to an erase, and then a success: the success proves nothing (a
// success owed to another request would read the same), so once the line has
// been quiet for 2 s the same erase goes again, and only its answer accepts it.
// Six error answers to one frame, then its success: one erase frame more.
TEST(Update, AnEraseAnsweredWithErrorsGoesAgainOnceTheLineIsQuiet) {
    platform::ScopedClockScale fast(testclock::Fast(0.02));
    SimConfig config;
    config.rules.push_back(FaultRule{FrameKind::Erase, 0x7F000, 0, 1, {5, 5, 5, 5, 5, 5, sim::kNormalReply}, 0, false, 500});
    EngineHarness h(config);
    ASSERT_TRUE(h.RunUpdate());
    EXPECT_TRUE(h.feedback.Boxes().empty());
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    const auto erases = h.device.LogOf(FrameKind::Erase);
    ASSERT_EQ(erases.size(), 3u);  // the tail, answered with errors; the tail again; the whole range
    EXPECT_EQ(erases[0].bytes, erases[1].bytes);
    EXPECT_EQ(erases[2].address, 0x40000u);
    // Sent again only once the line had been quiet: 2 s after the success at 3 s.
    const double gapMs =
        std::chrono::duration<double, std::milli>(erases[1].sentAt - erases[0].sentAt).count() / platform::Clock::Scale();
    EXPECT_GE(gapMs, 5000.0);
    EXPECT_EQ(h.Count(FrameKind::IdentityRequest), 1u);
    EXPECT_EQ(h.device.ReadFlash(0x40000, 0x40000), Image(143));
}

// A device that answers each erase with an error and then, 50 ms later, with
// status 0 (error replies followed by a status 0 reply are an accepted
// erase): five frames of the whole-range erase so, the sixth answered
// at once. Each success came before the erase went again and is not taken; the
// update completes in one pass. (Before, a success after an error always put
// the pass in doubt, the second pass saw the same, and the update failed.)
TEST(Update, ADeviceThatAnswersErasesWithAnErrorFirstIsUpdated) {
    // At a fifth of real time: the success 50 ms after each error must come
    // before the repeat's 2 s of quiet have passed also on a loaded machine (at
    // a fiftieth, a stall of 40 ms let a success come after the repeat, and the
    // update took two passes: honest, but not the one pass this test is about).
    platform::ScopedClockScale fast(testclock::Fast(0.2));
    SimConfig config;
    config.rules.push_back(FaultRule{FrameKind::Erase, 0x40000, 0, 5, {5, sim::kNormalReply}, 0, false, 50});
    EngineHarness h(config);
    ASSERT_NE(h.device.ReadFlash(0x40000, 0x40000), std::vector<uint8_t>(0x40000, 0xFF)) << "MAIN holds firmware";
    ASSERT_TRUE(h.RunUpdate());
    ASSERT_TRUE(h.feedback.Boxes().empty()) << h.feedback.Boxes()[0].text;
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
    EXPECT_EQ(h.Count(FrameKind::Begin), 1u);
    EXPECT_EQ(h.Count(FrameKind::Erase), 1u + 6);
    EXPECT_EQ(h.Count(FrameKind::Write), 1024u);
    EXPECT_EQ(h.device.ReadFlash(0x40000, 0x40000), Image(143));
}

// Tables with rows in the BOOT area: one read of the device's boot version
// decides whether those rows are carried out.
static constexpr ImageRegion kBootTable[] = {
    {RegionErase, 0, 0x40000, 0},
    {RegionWrite, 0, 0, 142},
    {3, 0x40000, 0x1000, 0},  // a kind that does nothing
};

TEST(Update, BootRowsPassedOverWhenTheBootVersionIsTheSame) {
    SimConfig config;
    config.bootVersion = "1.00";  // as image 142
    EngineHarness h(config);
    h.SetRegionTable(kBootTable);
    ASSERT_TRUE(h.RunUpdate());
    EXPECT_TRUE(h.feedback.Boxes().empty());
    const auto reads = h.device.LogOf(FrameKind::Read);
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].address, 0x3FFE0u);
    EXPECT_EQ(h.Count(FrameKind::Erase) + h.Count(FrameKind::Write), 0u);
    EXPECT_EQ(h.feedback.Text(IDC_STEP_TEXT), "3/3") << "the step field still counts the rows";
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "Version update completed.");
}

TEST(Update, BootRowsCarriedOutWhenTheBootVersionDiffers) {
    SimConfig config;
    config.bootVersion = "0.90";
    EngineHarness h(config);
    h.SetRegionTable(kBootTable);
    ASSERT_TRUE(h.RunUpdate());
    EXPECT_TRUE(h.feedback.Boxes().empty());
    EXPECT_EQ(h.Count(FrameKind::Erase), 2u);
    EXPECT_EQ(h.Count(FrameKind::Write), 1024u);
    EXPECT_EQ(h.device.ReadFlash(0, 0x40000), Image(142));
    EXPECT_EQ(h.feedback.Text(IDC_STEP_TEXT), "3/3");
}

TEST(Update, BootReadFailures) {
    platform::ScopedClockScale fast(testclock::Fast(0.02));
    const std::pair<std::vector<int>, const char*> cases[] = {
        {{}, "Time out error(5)"},
        {{sim::kCorruptCrc}, "Transfer error occurred."},
        {{4}, "Transfer error occurred."},
    };
    for (const auto& [replies, message] : cases) {
        SCOPED_TRACE(message);
        SimConfig config;
        config.rules.push_back(FaultRule{FrameKind::Read, 0x3FFE0, 0, 1, replies, 0, false});
        EngineHarness h(config);
        h.SetRegionTable(kBootTable);
        ASSERT_TRUE(h.RunUpdate());
        ASSERT_EQ(h.feedback.Boxes().size(), 1u);
        EXPECT_EQ(h.feedback.Boxes()[0].text, message);
        EXPECT_EQ(h.Count(FrameKind::Erase) + h.Count(FrameKind::Write) + h.Count(FrameKind::End), 0u);
        EXPECT_TRUE(h.feedback.Enabled(IDC_EXECUTE));
        EXPECT_FALSE(h.core->Busy());
    }
}

// One row per way an operation can fail: the fault, the box, what the fields and
// controls show afterwards, and the frames the device saw.
struct FailureCase {
    // Also becomes the last part of the test's name, so it must be unique in the table and made of
    // letters, digits or underscores.
    const char* name;
    bool versionCheck;
    std::vector<FaultRule> rules;
    // Called twice: before the harness exists, with a null pointer, to change the configuration,
    // and again with the harness, to prepare faults in it. Each function has to cope with both
    // calls.
    std::function<void(SimConfig&, EngineHarness*)> setup;
    int box;
    const char* step;    // step field afterwards
    const char* status;  // status field afterwards
    // Expected counts for the listed kinds only; a kind left out is not checked, apart from End,
    // which must be absent in every case.
    std::vector<std::pair<FrameKind, size_t>> frames;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class UpdateFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(UpdateFailure, ReportsRestoresAndStops) {
    const FailureCase& c = GetParam();
    // 1000 ms block time-outs become 50 ms: room enough for a slow machine to
    // answer the blocks that are not meant to fail.
    platform::ScopedClockScale fast(testclock::Fast(0.05));
    SimConfig config;
    config.rules = c.rules;
    if (c.setup) c.setup(config, nullptr);
    EngineHarness h(config);
    if (c.setup) c.setup(config, &h);
    ASSERT_TRUE(c.versionCheck ? h.RunVersionCheck() : h.RunUpdate());

    const auto boxes = h.feedback.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, LoadResString(c.box));
    EXPECT_EQ(boxes[0].caption, "Error");
    EXPECT_EQ(boxes[0].icon, UpdaterView::BoxIcon::Error);
    EXPECT_EQ(h.feedback.Text(IDC_STEP_TEXT), c.step);
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), c.status);
    EXPECT_TRUE(h.feedback.Enabled(IDC_EXECUTE));
    EXPECT_TRUE(h.feedback.Enabled(IDC_RESCAN));
    EXPECT_EQ(h.feedback.Enabled(IDC_VERSION_CHECK), c.versionCheck);
    EXPECT_FALSE(h.core->Busy());
    // The box came before the controls were restored.
    const auto events = h.feedback.Events();
    auto box = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.rfind("box", 0) == 0; });
    EXPECT_EQ(events.back(), "enable 1004");
    EXPECT_LT(box - events.begin(), static_cast<long>(events.size()) - 2);
    // The outcome names the box's text.
    ASSERT_EQ(h.feedback.Outcomes().size(), 1u);
    EXPECT_EQ(h.feedback.Outcomes()[0].end, OperationEvents::Outcome::End::Failed);
    EXPECT_EQ(OperationPresenter::MessageId(h.feedback.Outcomes()[0].failure), c.box);
    for (auto [kind, count] : c.frames) EXPECT_EQ(h.Count(kind), count) << static_cast<int>(kind);
    EXPECT_EQ(h.Count(FrameKind::End), 0u);
}

// Several replies to one request come 2000 ms apart, as a device reports while it
// works: far more than the worker's 100 ms pause, so that no two of them ever meet
// in the reply event, however slow the machine (the sanitizers, two tests at once).
FaultRule Rule(FrameKind kind, int64_t address, int times, std::vector<int> replies) {
    return FaultRule{kind, address, 0, times, std::move(replies), 0, false, 2000};
}

// Block 0x40100 starts at offset 256 of MAIN, so when it fails for good the status field still
// shows the 256 bytes of the one block accepted before it.
const char* kAt256 = "Data transmit  256 / 262144 ";

INSTANTIATE_TEST_SUITE_P(
    Table, UpdateFailure,
    ::testing::Values(
        FailureCase{"IdentityNeverAnswered", false, {Rule(FrameKind::IdentityRequest, -1, 3, {})}, nullptr,
                    IDS_TIMEOUT_1, "", "", {{FrameKind::IdentityRequest, 3}, {FrameKind::Begin, 0}}},
        FailureCase{"IdentityRequestRefusedByPort", false, {},
                    [](SimConfig&, EngineHarness* h) {
                        if (h) h->service.FailOperation(midi::VirtualMidiService::Op::OutLongMsg, 1);
                    },
                    IDS_CANT_OPEN_MIDI_OUT, "", "", {{FrameKind::IdentityRequest, 0}}},
        FailureCase{"WrongModel", false, {}, [](SimConfig& c, EngineHarness*) { c.modelCode = 8; },
                    IDS_ILLEGAL_DEVICE, "", "", {{FrameKind::Begin, 0}}},
        FailureCase{"WrongFamily", false, {}, [](SimConfig& c, EngineHarness*) { c.familyCode = 0x73; },
                    IDS_ILLEGAL_DEVICE, "", "", {{FrameKind::Begin, 0}}},
        FailureCase{"IdentityAnsweredWithErrorStatus", false, {Rule(FrameKind::IdentityRequest, -1, 1, {4})},
                    nullptr, IDS_ILLEGAL_DEVICE, "", "", {{FrameKind::Begin, 0}}},
        FailureCase{"IdentityAnsweredWithStatus255", false, {Rule(FrameKind::IdentityRequest, -1, 1, {255})},
                    nullptr, IDS_ILLEGAL_DEVICE, "", "", {{FrameKind::Begin, 0}}},
        FailureCase{"BeginNeverAnswered", false, {Rule(FrameKind::Begin, -1, 1, {})}, nullptr, IDS_TIMEOUT_2, "",
                    "", {{FrameKind::Erase, 0}}},
        FailureCase{"NotInUpdateMode", false, {}, [](SimConfig& c, EngineHarness*) { c.inUpdateMode = false; },
                    IDS_SET_UPDATE_MODE, "", "", {{FrameKind::Erase, 0}}},
        FailureCase{"BeginErrorStatus", false, {Rule(FrameKind::Begin, -1, 1, {3})}, nullptr, IDS_TRANSFER_ERROR, "",
                    "", {{FrameKind::Erase, 0}}},
        FailureCase{"BeginStatus255FromDevice", false, {Rule(FrameKind::Begin, -1, 1, {255})}, nullptr,
                    IDS_TRANSFER_ERROR, "", "", {{FrameKind::Erase, 0}}},
        FailureCase{"EraseNeverAnswered", false, {Rule(FrameKind::Erase, 0x7F000, 1, {})}, nullptr, IDS_TIMEOUT_3,
                    "1/2", "Erasing Flash memory.", {{FrameKind::Erase, 1}, {FrameKind::Write, 0}}},
        // Seven error answers to one erase frame, 500 ms apart: the line is never
        // quiet for 2 s, and the seventh ends it.
        FailureCase{"EraseSevenErrors", false,
                    {FaultRule{FrameKind::Erase, 0x7F000, 0, 1, {5, 5, 5, 5, 5, 5, 5}, 0, false, 500}}, nullptr,
                    IDS_TRANSFER_ERROR, "1/2", "Erasing Flash memory.", {{FrameKind::Erase, 1}, {FrameKind::Write, 0}}},
        // Each frame refused once: the erase goes again once the line is quiet,
        // seven frames in all.
        FailureCase{"EraseRefusedSevenTimes", false, {Rule(FrameKind::Erase, 0x7F000, 7, {5})}, nullptr,
                    IDS_TRANSFER_ERROR, "1/2", "Erasing Flash memory.", {{FrameKind::Erase, 7}, {FrameKind::Write, 0}}},
        // An error answer, then nothing: the erase goes again, and its time-out decides.
        FailureCase{"EraseOneErrorThenSilence", false,
                    {Rule(FrameKind::Erase, 0x40000, 1, {5}), Rule(FrameKind::Erase, 0x40000, 1, {})}, nullptr,
                    IDS_TIMEOUT_3, "1/2", "Erasing Flash memory.", {{FrameKind::Erase, 3}, {FrameKind::Write, 0}}},
        FailureCase{"EraseStatus255FromDevice", false, {Rule(FrameKind::Erase, 0x7F000, 7, {255})}, nullptr,
                    IDS_TRANSFER_ERROR, "1/2", "Erasing Flash memory.", {{FrameKind::Erase, 7}, {FrameKind::Write, 0}}},
        FailureCase{"BlockTimesOut32Times", false, {Rule(FrameKind::Write, 0x40100, 32, {})}, nullptr,
                    IDS_TIMEOUT_4, "2/2", kAt256, {{FrameKind::Write, 1 + 32}}},
        FailureCase{"BlockRefused32Times", false, {Rule(FrameKind::Write, 0x40100, 32, {1})}, nullptr,
                    IDS_TRANSFER_ERROR, "2/2", kAt256, {{FrameKind::Write, 1 + 32}}},
        FailureCase{"BlockLastFailureDecidesTheMessage", false,
                    {Rule(FrameKind::Write, 0x40100, 31, {1}), Rule(FrameKind::Write, 0x40100, 1, {})}, nullptr,
                    IDS_TIMEOUT_4, "2/2", kAt256, {{FrameKind::Write, 1 + 32}}},
        FailureCase{"CheckIdentityNeverAnswered", true, {Rule(FrameKind::IdentityRequest, -1, 3, {})}, nullptr,
                    IDS_TIMEOUT_1, "", "", {{FrameKind::IdentityRequest, 3}, {FrameKind::Read, 0}}},
        FailureCase{"CheckIdentityRefusedByPort", true, {},
                    [](SimConfig&, EngineHarness* h) {
                        if (h) h->service.FailOperation(midi::VirtualMidiService::Op::OutLongMsg, 1);
                    },
                    IDS_CANT_OPEN_MIDI_OUT, "", "", {{FrameKind::Read, 0}}},
        FailureCase{"CheckWrongModel", true, {}, [](SimConfig& c, EngineHarness*) { c.modelCode = 6; },
                    IDS_ILLEGAL_DEVICE, "", "", {{FrameKind::Read, 0}}},
        FailureCase{"CheckSubReadNeverAnswered", true, {Rule(FrameKind::Read, 0xBFFE0, 1, {})}, nullptr,
                    IDS_TIMEOUT_6, "", "", {{FrameKind::Read, 2}}},
        FailureCase{"CheckReadBadCrc", true, {Rule(FrameKind::Read, 0x3FFE0, 1, {sim::kCorruptCrc})}, nullptr,
                    IDS_ILLEGAL_DEVICE, "", "", {{FrameKind::Read, 1}}},
        FailureCase{"CheckReadErrorStatus", true, {Rule(FrameKind::Read, 0x7FFE0, 1, {7})}, nullptr,
                    IDS_ILLEGAL_DEVICE, "", "", {{FrameKind::Read, 3}}},
        FailureCase{"CheckReadStatus255FromDevice", true, {Rule(FrameKind::Read, 0x3FFE0, 1, {255})}, nullptr,
                    IDS_ILLEGAL_DEVICE, "", "", {{FrameKind::Read, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Closing the dialog while the worker waits: every kind of wait ends at once,
// with no message, no further control change and nothing more sent.
struct ClosingCase {
    const char* name;
    bool versionCheck;
    FaultRule silence;  // the frame whose answer never comes
};

void PrintTo(const ClosingCase& c, std::ostream* os) { *os << c.name; }

class ClosingDuringWait : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(ClosingDuringWait, EndsSilently) {
    const ClosingCase& c = GetParam();
    SimConfig config;
    config.rules.push_back(c.silence);
    EngineHarness h(config);
    if (c.versionCheck) {
        h.core->OnVersionCheck(0, 0);
    } else {
        h.core->OnExecute(0, 0);
    }
    // The unanswered frame itself, not merely the first of its kind (those before
    // it are answered, and the worker goes on sending).
    ASSERT_TRUE(h.WaitForFrameAt(c.silence.kind, c.silence.address));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker is now waiting
    const size_t events = h.feedback.EventCount();
    const size_t frames = h.device.Log().size();
    const auto start = std::chrono::steady_clock::now();
    h.core->OnDestroy();
    ASSERT_TRUE(h.WaitForWorkers(std::chrono::seconds(5)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    EXPECT_EQ(h.feedback.EventCount(), events);
    EXPECT_TRUE(h.feedback.Boxes().empty());
    EXPECT_EQ(h.device.Log().size(), frames);
    EXPECT_EQ(h.Count(FrameKind::End), 0u);
    // The closing ended the operation, and said so once.
    ASSERT_EQ(h.feedback.Outcomes().size(), 1u);
    EXPECT_EQ(h.feedback.Outcomes()[0].end, OperationEvents::Outcome::End::Closing);
}

// Erase, Write and Read stop at a later frame of their kind: 0x40000 is the second erase, 0x40800
// the ninth block (0x800 / 256 = 8 blocks before it) and 0xBFFE0 the second read. The test
// therefore has to wait for the address as well as the kind.
INSTANTIATE_TEST_SUITE_P(
    EveryWait, ClosingDuringWait,
    ::testing::Values(
        ClosingCase{"Identity", false, Rule(FrameKind::IdentityRequest, -1, 1, {})},
        ClosingCase{"Begin", false, Rule(FrameKind::Begin, -1, 1, {})},
        ClosingCase{"Erase", false, Rule(FrameKind::Erase, 0x40000, 1, {})},
        ClosingCase{"Write", false, Rule(FrameKind::Write, 0x40800, 1, {})},
        ClosingCase{"Read", true, Rule(FrameKind::Read, 0xBFFE0, 1, {})}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the cases above, the device answers everything here, so the worker has to notice the
// closing between blocks and not in a long wait.
TEST(Update, ClosingWhileBlocksAreWrittenSendsNoEndFrame) {
    EngineHarness h;
    h.core->OnExecute(0, 0);
    // With 100 of 1024 blocks seen, the closing falls well inside the write phase.
    ASSERT_TRUE(h.WaitForFrames(FrameKind::Write, 100));
    h.core->OnDestroy();
    ASSERT_TRUE(h.WaitForWorkers(std::chrono::seconds(5)));
    EXPECT_TRUE(h.feedback.Boxes().empty());
    EXPECT_EQ(h.Count(FrameKind::End), 0u);
    EXPECT_LT(h.Count(FrameKind::Write), 1024u);
}

TEST(Update, SecondOperationWhileBusyIsRefused) {
    SimConfig config;
    // The slow reply keeps the first operation at its identity request while the other two calls
    // are made.
    config.replyDelayMs = 50;
    EngineHarness h(config);
    h.core->OnExecute(0, 0);
    EXPECT_TRUE(h.core->Busy());
    h.core->OnVersionCheck(0, 0);
    h.core->OnExecute(0, 0);
    // Read without waiting for a worker: a refusal is reported before the handler returns.
    const auto boxes = h.feedback.Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "In Progress.");
    EXPECT_EQ(boxes[1].text, "In Progress.");
    ASSERT_TRUE(h.WaitForFrames(FrameKind::IdentityRequest, 1));
    // Gives a wrongly started second operation time to send its own request before the count is
    // taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(h.Count(FrameKind::IdentityRequest), 1u);
    // The first operation is still running, so it is closed and awaited rather than left to run
    // on.
    h.core->OnDestroy();
    ASSERT_TRUE(h.WaitForWorkers());
}

TEST(Update, PortsThatDoNotOpen) {
    EngineHarness h;
    h.core->OnExecute(5, 0);
    h.core->OnExecute(0, -1);
    const auto boxes = h.feedback.Boxes();
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].text, "Can't open MIDI Out device.");
    EXPECT_EQ(boxes[1].text, "Can't open MIDI In device.");
    EXPECT_FALSE(h.core->Busy());
    EXPECT_TRUE(h.feedback.Enabled(IDC_EXECUTE));
    EXPECT_EQ(h.core->m_midiOut.Handle() != 0, true) << "the output port stays open";
    const auto outcomes = h.feedback.Outcomes();
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(OperationPresenter::MessageId(outcomes[0].failure), IDS_CANT_OPEN_MIDI_OUT);
    EXPECT_EQ(OperationPresenter::MessageId(outcomes[1].failure), IDS_CANT_OPEN_MIDI_IN);
}

// The family and model codes are passed on before they are judged: the update is refused for model
// 8, yet the dialog still learns what answered.
TEST(Update, TheIdentityOfAWrongModelIsReportedAsAnswered) {
    SimConfig config;
    config.modelCode = 8;
    EngineHarness h(config);
    ASSERT_TRUE(h.RunUpdate());
    EXPECT_EQ(h.feedback.Identities(), (std::vector<std::pair<int, int>>{{0x72, 8}}));
}

}  // namespace
