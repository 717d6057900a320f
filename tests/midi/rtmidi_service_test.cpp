#include "midi/rtmidi/rtmidi_service.h"

#include <gtest/gtest.h>

#include "midi/midi_in_port.h"
#include "midi/midi_out_port.h"

namespace {

// With neither an ALSA sequencer nor a JACK server the service lists no ports
// and every open fails cleanly.
TEST(RtMidiService, WithoutABackendThereAreNoPorts) {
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
