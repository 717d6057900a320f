/*
 * Checks that the RtMidi service without a backend behaves as an empty one, and that identical
 * ALSA client names are told apart by number.
 */
#include "midi/rtmidi/rtmidi_service.h"
#include "midi/rtmidi/alsa_names.h"

#include <gtest/gtest.h>

#include "midi/midi_in_port.h"
#include "midi/midi_out_port.h"

namespace {

// With neither an ALSA sequencer nor a JACK server the service lists no ports
// and every open fails cleanly.
TEST(RtMidiService, WithoutABackendThereAreNoPorts) {
    // Choosing no backend makes the result the same on a machine that does have a sequencer or a
    // server.
    midi::RtMidiService service(midi::RtMidiService::Backend::None);
    midi::MidiOutPort out(service);
    midi::MidiInPort in(service);
    EXPECT_EQ(out.GetDeviceCount(), 0u);
    EXPECT_EQ(in.GetDeviceCount(), 0u);
    EXPECT_EQ(out.Open(0), 0);
    EXPECT_EQ(in.Start(), 0);
    char name[midi::kPortNameBufferSize];
    out.GetDeviceName(0, name);
    EXPECT_STREQ(name, "");
}

}  // namespace

namespace {

TEST(AlsaNames, IdenticalClientsAreNumberedInPlugInOrder) {
    const std::vector<std::string> listed = {
        "Midi Through:Midi Through Port-0 14:0",
        "MERQ TRV-62:MERQ TRV-62 MIDI 1 28:0",
        "MERQ TRV-62:MERQ TRV-62 MIDI 1 20:0",
        "MERQ TRV-62:MERQ TRV-62 MIDI 2 20:1",
        "MERQ TRV-62:MERQ TRV-62 MIDI 1 36:0",
        "Other:Port 40:0",
        "no address here",
    };
    // Clients 20, 28 and 36 share a name. The lowest number keeps it bare, 28 becomes (2) and 36
    // becomes (3), though 28 is listed first. Both ports of client 20 stay alike, and the order of
    // the list does not change.
    const std::vector<std::string> expected = {
        "Midi Through:Midi Through Port-0 14:0",
        "MERQ TRV-62 (2):MERQ TRV-62 MIDI 1 28:0",
        "MERQ TRV-62:MERQ TRV-62 MIDI 1 20:0",
        "MERQ TRV-62:MERQ TRV-62 MIDI 2 20:1",
        "MERQ TRV-62 (3):MERQ TRV-62 MIDI 1 36:0",
        "Other:Port 40:0",
        "no address here",
    };
    EXPECT_EQ(midi::NumberIdenticalClients(listed), expected);
}

}  // namespace
