// What the ALSA and JACK backends decide without a sequencer or a server: the
// numbered names of identical devices, the claim keys, a service with
// nothing to talk to.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "midi/alsa/alsa_claim_key.h"
#include "midi/alsa/alsa_names.h"
#include "midi/alsa/alsa_service.h"
#include "midi/jack/jack_claim_key.h"
#include "midi/jack/jack_service.h"
#include "midi/midi_in_port.h"
#include "midi/midi_out_port.h"

namespace {

// With neither an ALSA sequencer nor a JACK server a service lists no ports
// and every open fails cleanly.
TEST(LinuxMidi, WithoutASequencerOrAServerThereAreNoPorts) {
    setenv("JACK_DEFAULT_SERVER", "trv-no-such-server", 1);
    midi::JackService jack;
    midi::AlsaService alsa;  // no sequencer where the tests run, but in the VM
    std::vector<midi::MidiService*> services = {&jack};
    if (!alsa.Connected()) services.push_back(&alsa);
    for (midi::MidiService* service : services) {
        midi::MidiOutPort out(*service);
        midi::MidiInPort in(*service);
        EXPECT_EQ(out.GetDeviceCount(), 0u);
        EXPECT_EQ(in.GetDeviceCount(), 0u);
        EXPECT_EQ(out.Open(0), 0);
        EXPECT_EQ(in.Start(0), 0);
        char name[midi::kPortNameBufferSize];
        out.GetDeviceName(0, name);
        EXPECT_STREQ(name, "");
    }
    unsetenv("JACK_DEFAULT_SERVER");
}

TEST(AlsaNames, IdenticalClientsAreNumberedByClientNumber) {
    const std::vector<std::string> listed = {
        "Midi Through:Midi Through Port-0 14:0",
        "MERQ TRV-62:MERQ TRV-62 MIDI 1 28:0",
        "MERQ TRV-62:MERQ TRV-62 MIDI 1 20:0",
        "MERQ TRV-62:MERQ TRV-62 MIDI 2 20:1",
        "MERQ TRV-62:MERQ TRV-62 MIDI 1 36:0",
        "Other:Port 40:0",
        "no address here",
    };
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

// A port's claim follows the port, not the name the lists show: on the
// sequencer its address, whatever number its client is listed with as identical
// devices come and go; on JACK its server as well as its name.
TEST(ClaimKey, TheSequencerAddressIdentifiesAPort) {
    // Device 2 while device 1 is plugged in, and after device 1 has gone.
    EXPECT_EQ(midi::AlsaClaimKey("MERQ TRV-62 (2):MERQ TRV-62 MIDI 1 28:0"),
              midi::AlsaClaimKey("MERQ TRV-62:MERQ TRV-62 MIDI 1 28:0"));
    EXPECT_NE(midi::AlsaClaimKey("MERQ TRV-62:MERQ TRV-62 MIDI 1 20:0"),
              midi::AlsaClaimKey("MERQ TRV-62:MERQ TRV-62 MIDI 1 28:0"));
    EXPECT_NE(midi::AlsaClaimKey("MERQ TRV-62:MERQ TRV-62 MIDI 1 20:0"),
              midi::AlsaClaimKey("MERQ TRV-62:MERQ TRV-62 MIDI 2 20:1"));
    EXPECT_EQ(midi::AlsaClaimKey("A:B:port 20:0"), midi::AlsaClaimKey("A (2):B:port 20:0"));
    // Without an address, the name itself; never the key of an addressed port.
    EXPECT_NE(midi::AlsaClaimKey("20:0"), midi::AlsaClaimKey("x 20:0"));
    EXPECT_EQ(midi::AlsaClaimKey("no address"), midi::AlsaClaimKey("no address"));
    EXPECT_NE(midi::AlsaClaimKey("no address"), midi::AlsaClaimKey("other address"));
}

TEST(ClaimKey, AJackPortIsItsServerAndItsName) {
    EXPECT_NE(midi::JackClaimKey("1/0/one", "MERQ TRV-62:MIDI In"), midi::JackClaimKey("1/0/two", "MERQ TRV-62:MIDI In"));
    EXPECT_EQ(midi::JackClaimKey("1/0/one", "MERQ TRV-62:MIDI In"), midi::JackClaimKey("1/0/one", "MERQ TRV-62:MIDI In"));
    EXPECT_NE(midi::JackClaimKey("1/0/one", "MERQ TRV-62:MIDI In"), midi::AlsaClaimKey("MERQ TRV-62:MIDI In"));
}

// The server as libjack finds it: by JACK_DEFAULT_SERVER (else "default"), per
// user unless servers are shared.
TEST(ClaimKey, TheServerIsFoundAsLibjackFindsIt) {
    const char* saved = getenv("JACK_DEFAULT_SERVER");
    const std::string before = saved != nullptr ? saved : "";
    unsetenv("JACK_DEFAULT_SERVER");
    unsetenv("JACK_PROMISCUOUS_SERVER");
    const std::string byDefault = midi::JackServerIdentity();
    setenv("JACK_DEFAULT_SERVER", "default", 1);
    EXPECT_EQ(midi::JackServerIdentity(), byDefault);
    setenv("JACK_DEFAULT_SERVER", "trv-one", 1);
    const std::string one = midi::JackServerIdentity();
    setenv("JACK_DEFAULT_SERVER", "trv-two", 1);
    const std::string two = midi::JackServerIdentity();
    EXPECT_NE(two, one);
    setenv("JACK_PROMISCUOUS_SERVER", "", 1);
    EXPECT_NE(midi::JackServerIdentity(), two) << "a server shared by every user is another server";
    unsetenv("JACK_PROMISCUOUS_SERVER");
    if (saved != nullptr) {
        setenv("JACK_DEFAULT_SERVER", before.c_str(), 1);
    } else {
        unsetenv("JACK_DEFAULT_SERVER");
    }
}

}  // namespace
