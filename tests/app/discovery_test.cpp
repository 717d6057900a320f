/*
 * Checks how an instance number becomes a device name, and how that name picks one output and one
 * input from two lists of port names. A port matches when the device name occurs anywhere inside
 * its own name, with letter case significant. The table runs the whole decision on plain strings,
 * so no MIDI service is needed; the last test takes the matching alone, where multi-byte text
 * could mislead a byte-wise search.
 */
#include "app/device_discovery.h"

#include <gtest/gtest.h>

namespace {

using Decision = DiscoveryResult::Decision;

TEST(DeviceName, PerInstance) {
    EXPECT_EQ(DeviceNameFor(1), "MERQ TRV-62");
    // The closing parenthesis keeps numbers apart: "(2)" does not occur in "(20)".
    EXPECT_EQ(DeviceNameFor(2), "MERQ TRV-62 (2)");
    EXPECT_EQ(DeviceNameFor(20), "MERQ TRV-62 (20)");
}

struct Case {
    const char* name;
    std::vector<std::string> outs, ins;
    int instance;
    // Follows the match counts: one on each side gives OneDevice, two on each side
    // MultipleDevices, one output against two inputs NoDevice.
    Decision decision;
    // Zero-based positions in outs and ins; both are -1 unless the decision is OneDevice.
    int outIndex, inIndex;
};

TEST(Discovery, DecisionTable) {
    const std::string dev = "MERQ TRV-62";
    const std::vector<Case> cases = {
        {"one device beside a synth", {"Midi Through Port-0", dev}, {"Midi Through Port-0", dev}, 1,
         Decision::OneDevice, 1, 1},
        {"name inside a longer name", {"Synth", "USB MERQ TRV-62 MIDI 1"}, {"MERQ TRV-62:port 0"}, 1,
         Decision::OneDevice, 1, 0},
        {"copy 1 sees its name in copy 2's ports", {"Synth", dev, dev + " (2)"}, {dev, dev + " (2)"}, 1,
         Decision::MultipleDevices, -1, -1},
        {"copy 2 finds only its own", {"Synth", dev, dev + " (2)"}, {dev, dev + " (2)"}, 2, Decision::OneDevice, 2,
         1},
        {"copy 2 ignores copy 1's ports", {"Synth", dev}, {dev}, 2, Decision::NoDevice, -1, -1},
        {"copy 2 is not copy 20", {"Synth", dev + " (20)"}, {dev + " (20)"}, 2, Decision::NoDevice, -1, -1},
        {"unequal pair", {"Synth", dev}, {dev, dev}, 1, Decision::NoDevice, -1, -1},
        {"no input match", {"Synth", dev}, {"Synth"}, 1, Decision::NoDevice, -1, -1},
        {"letter case differs", {"Synth", "merq trv-62"}, {"Merq TRV-62"}, 1, Decision::NoDevice, -1, -1},
        {"empty names never match", {"", ""}, {""}, 1, Decision::NoDevice, -1, -1},
        {"no ports at all", {}, {}, 1, Decision::NoDevice, -1, -1},
        {"two whole devices", {dev, dev}, {dev, dev}, 1, Decision::MultipleDevices, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DiscoveryResult r = DecideDevices(c.outs, c.ins, DeviceNameFor(c.instance));
        EXPECT_EQ(r.decision, c.decision);
        EXPECT_EQ(r.outIndex, c.outIndex);
        EXPECT_EQ(r.inIndex, c.inIndex);
    }
}

TEST(Discovery, MatchStartsOnlyAtACharacterBoundary) {
    // Shift_JIS: 0x83 0x4D is one character whose second byte is an ASCII 'M'.
    const std::string sjis = std::string("\x83") + "MERQ TRV-62";
    // 0x83 takes the 'M' as its second byte, so the next character starts at 'E' and the name is
    // never met whole.
    EXPECT_FALSE(PortNameMatches(sjis, "MERQ TRV-62", CodePage::ShiftJis));
    EXPECT_TRUE(PortNameMatches(std::string("\x83\x4D") + "MERQ TRV-62", "MERQ TRV-62", CodePage::ShiftJis));
    // UTF-8: a name behind multi-byte characters still matches at its boundary.
    EXPECT_TRUE(PortNameMatches("\xE3\x83\x9F\xE3\x83\x87\xE3\x82\xA3 MERQ TRV-62", "MERQ TRV-62"));
    // The port name must contain the device name; being a prefix of it is not enough.
    EXPECT_FALSE(PortNameMatches("MERQ TRV-6", "MERQ TRV-62"));
}

}  // namespace
