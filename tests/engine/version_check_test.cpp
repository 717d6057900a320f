#include <gtest/gtest.h>

#include "platform/clock.h"
#include "res/resource_ids.h"
#include "tests/support/engine_fixture.h"

using sim::FrameKind;
using sim::SimConfig;
using testing_support::EngineHarness;

namespace {

std::string ReportOf(EngineHarness& h) {
    EXPECT_TRUE(h.RunVersionCheck());
    const auto boxes = h.feedback.Boxes();
    EXPECT_EQ(boxes.size(), 1u);
    if (boxes.empty()) return {};
    EXPECT_EQ(boxes[0].caption, "Version Information");
    EXPECT_EQ(boxes[0].icon, UpdaterView::BoxIcon::Information);
    return boxes[0].text;
}

TEST(VersionCheck, ReportForThisRelease) {
    SimConfig config;
    config.bootVersion = "1.00";
    config.subVersion = "1.05";
    config.mainVersion = "1.10";
    EngineHarness h(config);
    // Only BOOT, SUB and MAIN version reads go out, nothing that changes the device.
    EXPECT_EQ(ReportOf(h), "BOOT:\t\t1.00         \nSUB: \t\t1.05         \nMAIN:\t\t1.10 -> 1.10 ");
    const auto reads = h.device.LogOf(FrameKind::Read);
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(reads[0].address, 0x3FFE0u);
    EXPECT_EQ(reads[1].address, 0xBFFE0u);
    EXPECT_EQ(reads[2].address, 0x7FFE0u);
    EXPECT_EQ(h.Count(FrameKind::Begin) + h.Count(FrameKind::Erase) + h.Count(FrameKind::Write), 0u);
    // Idle again: Execute and Rescan enabled, Version Check never disabled.
    EXPECT_TRUE(h.feedback.Enabled(IDC_EXECUTE));
    EXPECT_TRUE(h.feedback.Enabled(IDC_RESCAN));
    EXPECT_TRUE(h.feedback.Enabled(IDC_VERSION_CHECK));
    EXPECT_FALSE(h.core->Busy());
    EXPECT_EQ(h.feedback.Events().back(), "enable 1004");
}

TEST(VersionCheck, ErasedMainArea) {
    EngineHarness h;
    h.device.WriteFlash(0x7FFE0, {0xFF, 0x31, 0x32, 0x33});
    EXPECT_EQ(ReportOf(h), "BOOT:\t\t1.00         \nSUB: \t\t1.00         \nMAIN:\t\tErased -> 1.10 ");
}

// The typed versions carry the device's bytes as they came, whatever they are;
// the report box keeps its text as the window always formatted it.
TEST(VersionCheck, TypedVersionsHoldTheDevicesBytes) {
    EngineHarness h;
    h.device.WriteFlash(0x3FFE0, {0x22, 0x5C, 0x0A, 0x00});  // quote, backslash, line feed, NUL
    h.device.WriteFlash(0xBFFE0, {0x31, 0xE9, 0x20, 0x2D});  // a byte above 0x7F
    h.device.WriteFlash(0x7FFE0, {0xFF, 0x00, 0x01, 0x02});  // erased
    EXPECT_EQ(ReportOf(h), "BOOT:\t\t\"\\\n         \nSUB: \t\t1\xE9 -         \nMAIN:\t\tErased -> 1.10 ");
    const auto versions = h.feedback.Versions();
    ASSERT_EQ(versions.size(), 3u);
    const std::vector<std::vector<uint8_t>> bytes = {{0x22, 0x5C, 0x0A, 0x00}, {0x31, 0xE9, 0x20, 0x2D},
                                                     {0xFF, 0x00, 0x01, 0x02}};
    const char* images[] = {"    ", "    ", "1.10"};
    for (int area : {AreaBoot, AreaSub, AreaMain}) {
        SCOPED_TRACE(area);
        EXPECT_EQ(versions[area].area, area);
        EXPECT_EQ(std::vector<uint8_t>(versions[area].device, versions[area].device + 4), bytes[area]);
        EXPECT_EQ(versions[area].erased, area == AreaMain);
        EXPECT_STREQ(versions[area].image, images[area]);
    }
    const auto outcome = h.feedback.LastOutcome();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->end, OperationEvents::Outcome::End::Completed);
    EXPECT_EQ(outcome->failure, OperationEvents::Failure::None);
}

TEST(VersionCheck, TableWhoseWriteRowNamesTheBootImage) {
    static constexpr ImageRegion table[] = {{RegionErase, 0x40000, 0x40000, 0}, {RegionWrite, 0x40000, 0, 142}};
    EngineHarness h;
    h.SetRegionTable(table);
    EXPECT_EQ(ReportOf(h), "BOOT:\t\t1.00 -> 1.00 \nSUB: \t\t1.00         \nMAIN:\t\t1.00         ");
}

TEST(VersionCheck, ClearsTheFieldsBeforeItStarts) {
    EngineHarness h;
    h.feedback.SetControlText(IDC_STATUS_TEXT, "Version update completed.");
    h.feedback.SetControlText(IDC_STEP_TEXT, "2/2");
    ReportOf(h);
    EXPECT_EQ(h.feedback.Text(IDC_STATUS_TEXT), "");
    EXPECT_EQ(h.feedback.Text(IDC_STEP_TEXT), "");
    EXPECT_EQ(h.feedback.Pos(), 0);
}

TEST(VersionCheck, ShortReadReplyIsNoVersion) {
    // A verified reply carrying fewer bytes than were asked for must not pass
    // stale buffer bytes off as the device's version.
    EngineHarness h;
    h.device.AddRule(sim::FaultRule{FrameKind::Read, 0x3FFE0, 0, 1, {}, 0, false});  // the real answer is lost
    h.core->OnVersionCheck(0, 0);
    ASSERT_TRUE(h.WaitForFrames(FrameKind::Read, 1));
    // F0 52 00 00 60 04 30 xx xx, count 0, no data, CRC of nothing, F7.
    const int deviceInputPort = 2;  // the attachment's second port
    h.service.SendToHost(deviceInputPort, {0xF0, 0x52, 0x00, 0x00, 0x60, 0x04, 0x30, 0x00, 0x00, 0x00, 0x00,
                                           0x7F, 0x7F, 0x7F, 0x7F, 0x0F, 0xF7});
    ASSERT_TRUE(h.WaitForWorkers());
    const auto boxes = h.feedback.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Illegal device connected.");
}

}  // namespace
