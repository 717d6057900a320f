// How the command line tells units apart: by where each is plugged in (the
// place the MIDI service gives its ports), not by the order it was plugged in;
// and the text it reads back (its own JSON) and writes for people (tables).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "app/cli/json_reader.h"
#include "app/cli/json_text.h"
#include "app/cli/text_table.h"
#include "app/cli/units.h"
#include "midi/midi_in_port.h"
#include "midi/midi_out_port.h"
#include "midi/virtual/virtual_midi_service.h"

namespace {

// Ports with the places a backend would give them.
class PlacedService : public midi::VirtualMidiService {
public:
    void Add(bool input, const std::string& name, midi::PortPlace place) {
        input ? AddInputPort(name) : AddOutputPort(name, [](const uint8_t*, size_t) {});
        (input ? m_ins : m_outs).push_back(std::move(place));
    }

protected:
    bool PlaceOf(Direction direction, unsigned index, midi::PortPlace* place) override {
        const auto& places = direction == Direction::In ? m_ins : m_outs;
        if (index >= places.size()) return false;
        *place = places[index];
        return true;
    }

private:
    std::vector<midi::PortPlace> m_ins, m_outs;
};

UnitScan Scan(midi::MidiService& service) {
    midi::MidiOutPort out(service);
    midi::MidiInPort in(service);
    return ScanUnits(service, out, in);
}

TEST(Units, TheCopyNumberANameCarries) {
    const std::pair<const char*, int> cases[] = {
        {"MERQ TRV-62:MERQ TRV-62 MIDI 1 20:0", 1},
        {"MERQ TRV-62 (2):MERQ TRV-62 MIDI 1 24:0", 2},
        {"MERQ TRV-62 (20):MIDI In", 20},
        {"MERQ TRV-62 (21):MIDI In", 0},          // no copy has that number
        {"MERQ TRV-62 (12) beside a longer client name:MIDI In", 12},
        {"MERQ TRV-62 (0):x", 1},                 // no number of the platform's
        {"MERQ TRV-62 (2x):x", 1},
        {"Midi Through:Midi Through Port-0 14:0", -1},
        {"merq trv-62", -1},                      // the case differs
    };
    for (const auto& [name, number] : cases) EXPECT_EQ(AnswersTo(name), number) << name;
}

// A USB card's two ports, a program's sequencer client with a port each way,
// a JACK client, a bridge's client with two devices, a port alone; the units
// in the order of their copy numbers.
TEST(Units, EachDeviceByWhereItIs) {
    PlacedService service;
    service.Add(false, "Midi Through:Midi Through Port-0 14:0", {"seq:14", "14:0", false});
    service.Add(true, "Midi Through:Midi Through Port-0 14:0", {"seq:14", "14:0", false});
    service.Add(false, "MERQ TRV-62 (2):MERQ TRV-62 MIDI 1 28:0", {"usb:3-1.4", "28:0", true});
    service.Add(true, "MERQ TRV-62 (2):MERQ TRV-62 MIDI 1 28:0", {"usb:3-1.4", "28:0", false});
    service.Add(false, "MERQ TRV-62:MIDI In 128:0", {"seq:128", "128:0", false});
    service.Add(true, "MERQ TRV-62:MIDI Out 128:1", {"seq:128", "128:1", false});
    service.Add(false, "MERQ TRV-62 (3):MIDI In", {"jack:MERQ TRV-62 (3)", "MERQ TRV-62 (3):MIDI In", false});
    service.Add(true, "MERQ TRV-62 (3):MIDI Out", {"jack:MERQ TRV-62 (3)", "MERQ TRV-62 (3):MIDI Out", false});
    service.Add(false, "a2j:MERQ TRV-62 (4) [40] (playback)", {"jack:a2j", "a2j:MERQ TRV-62 (4) [40] (playback)", false});
    service.Add(true, "a2j:MERQ TRV-62 (4) [40] (capture)", {"jack:a2j", "a2j:MERQ TRV-62 (4) [40] (capture)", false});
    service.Add(false, "a2j:MERQ TRV-62 (5) [41] (playback)", {"jack:a2j", "a2j:MERQ TRV-62 (5) [41] (playback)", false});
    service.Add(true, "a2j:MERQ TRV-62 (5) [41] (capture)", {"jack:a2j", "a2j:MERQ TRV-62 (5) [41] (capture)", false});
    service.Add(false, "MERQ TRV-62 (6):MIDI In", {"jack:MERQ TRV-62 (6)", "MERQ TRV-62 (6):MIDI In", false});
    const UnitScan scan = Scan(service);
    std::vector<std::string> ids;
    for (const Unit& unit : scan.units) ids.push_back(unit.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"seq:128:0", "usb:3-1.4", "jack:MERQ TRV-62 (3)",
                                             "jack:a2j/a2j:MERQ TRV-62 (4) [40] (playback)",
                                             "jack:a2j/a2j:MERQ TRV-62 (5) [41] (playback)"}));
    ASSERT_EQ(scan.units.size(), 5u);
    const Unit& usb = scan.units[1];
    EXPECT_EQ(std::make_tuple(usb.instance, usb.outIndex, usb.inIndex), std::make_tuple(2, 1, 1));
    EXPECT_EQ(usb.Name(), "MERQ TRV-62 (2)");
    EXPECT_TRUE(usb.inUse) << "another updater has one of its ports";
    EXPECT_FALSE(scan.units[0].inUse);
    EXPECT_EQ(scan.units[0].outName, "MERQ TRV-62:MIDI In 128:0");
    EXPECT_EQ(scan.units[0].inName, "MERQ TRV-62:MIDI Out 128:1");
    EXPECT_EQ(scan.strayPorts, std::vector<std::string>{"MERQ TRV-62 (6):MIDI In"});
    EXPECT_EQ(FindUnit(scan, "usb:3-1.4"), &scan.units[1]);
    EXPECT_EQ(FindUnit(scan, "usb:3-1"), nullptr);
    EXPECT_EQ(UnitOfPorts(scan, 3, 3), &scan.units[2]);
}

// The same two devices after the first one went: the second keeps its id
// though its name lost its number (the sequencer renumbers in plug order).
TEST(Units, AnIdStaysWhileTheNameChanges) {
    PlacedService before, after;
    before.Add(false, "MERQ TRV-62:MERQ TRV-62 MIDI 1 20:0", {"usb:1-1", "20:0", false});
    before.Add(true, "MERQ TRV-62:MERQ TRV-62 MIDI 1 20:0", {"usb:1-1", "20:0", false});
    before.Add(false, "MERQ TRV-62 (2):MERQ TRV-62 MIDI 1 24:0", {"usb:1-2", "24:0", false});
    before.Add(true, "MERQ TRV-62 (2):MERQ TRV-62 MIDI 1 24:0", {"usb:1-2", "24:0", false});
    after.Add(false, "MERQ TRV-62:MERQ TRV-62 MIDI 1 24:0", {"usb:1-2", "24:0", false});
    after.Add(true, "MERQ TRV-62:MERQ TRV-62 MIDI 1 24:0", {"usb:1-2", "24:0", false});
    const UnitScan one = Scan(before), two = Scan(after);
    ASSERT_EQ(one.units.size(), 2u);
    ASSERT_EQ(two.units.size(), 1u);
    EXPECT_EQ(std::make_tuple(one.units[1].id, one.units[1].instance), std::make_tuple(std::string("usb:1-2"), 2));
    EXPECT_EQ(std::make_tuple(two.units[0].id, two.units[0].instance), std::make_tuple(std::string("usb:1-2"), 1));
}

// Where the service cannot tell places (the in-process one), a unit is its ports' name.
TEST(Units, WithoutPlacesByName) {
    midi::VirtualMidiService service;
    service.AddOutputPort("MERQ TRV-62 (2)", [](const uint8_t*, size_t) {});
    service.AddInputPort("MERQ TRV-62 (2)");
    const UnitScan scan = Scan(service);
    ASSERT_EQ(scan.units.size(), 1u);
    EXPECT_EQ(std::make_tuple(scan.units[0].id, scan.units[0].instance),
              std::make_tuple(std::string("port:MERQ TRV-62 (2)"), 2));
}

// What the command writes, it reads back: its events and its history lines.
TEST(JsonReader, ReadsWhatJsonStringWrites) {
    for (const std::string& text : {std::string("plain"), std::string("say \"hi\" \\ /"), std::string("\n\r\t\b\f\x01"),
                                   std::string("caf\xc3\xa9 \xe2\x86\x92"), std::string("\xf0\x9f\x98\x80"),
                                   std::string("1.\0" "0", 4)}) {
        const std::optional<JsonValue> value = ParseJson(JsonString(text));
        ASSERT_TRUE(value.has_value()) << JsonString(text);
        EXPECT_EQ(value->text, text);
    }
    const std::optional<JsonValue> event =
        ParseJson(R"( {"event":"result","code":7,"seconds":3.25,"main_incomplete":true,"to":null,)"
                  R"("before":{"MAIN":"1.02"},"areas":[{"area":"MAIN"},1]} )");
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(event->String("event"), "result");
    EXPECT_EQ(event->Number("code"), 7);
    EXPECT_EQ(event->Number("seconds"), 3.25);
    EXPECT_TRUE(event->Bool("main_incomplete"));
    EXPECT_EQ(event->Member("to")->type, JsonValue::Type::Null);
    EXPECT_EQ(event->Member("before")->String("MAIN"), "1.02");
    EXPECT_EQ(event->Member("areas")->items.size(), 2u);
    EXPECT_EQ(event->String("code", "not a string"), "not a string");
    for (const char* broken : {"", "{", "{\"a\":}", "{\"a\":1,}", "[1 2]", "\"open", "{\"a\":1} x", "\"\\x\"", "tru", "{\"a\"\n:\"b\x01\"}"}) {
        EXPECT_FALSE(ParseJson(broken).has_value()) << broken;
    }
}

// An id pasted from a hint into a shell is one word, whatever it holds.
TEST(ShellWord, QuotesWhatAShellWouldRead) {
    EXPECT_EQ(ShellWord("usb:3-1.2"), "usb:3-1.2");
    EXPECT_EQ(ShellWord("jack:MERQ TRV-62 (2)"), "'jack:MERQ TRV-62 (2)'");
    EXPECT_EQ(ShellWord("jack:it's $HOME"), "'jack:it'\\''s $HOME'");
    EXPECT_EQ(ShellWord(""), "''");
}

TEST(TextTable, ColumnsAlignAndLinesFitTheWidth) {
    TextTable table({"UNIT", "MAIN", "STATE"});
    table.Row({"usb:3-1", "1.02 \u2192 1.10", "writing  48%"});
    table.Row({"jack:MERQ TRV-62 (12)", "1.10", "up to date"});
    EXPECT_EQ(table.Text(),
              "UNIT                   MAIN         STATE\n"
              "usb:3-1                1.02 \u2192 1.10  writing  48%\n"
              "jack:MERQ TRV-62 (12)  1.10         up to date\n");
    for (const std::string& line : table.Lines(20)) EXPECT_LE(DisplayWidth(line), 20u) << line;
    EXPECT_EQ(DisplayWidth("1.02 \u2192 1.10"), 11u);
    EXPECT_EQ(CutToWidth("abcdef", 0), "abcdef");
    EXPECT_EQ(DisplayWidth(CutToWidth("abcdef \u2192 ghijkl", 8)), 8u);
}

}  // namespace
