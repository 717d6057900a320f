// What the ALSA and JACK backends decide without a sequencer or a server: the
// numbered names of identical devices, where a card is plugged in, a service with
// nothing to talk to.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "midi/alsa/alsa_card_place.h"
#include "midi/alsa/alsa_names.h"
#include "midi/alsa/alsa_service.h"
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

// Where a card is plugged in, from a sysfs tree as the kernel lays it out: the
// USB device above the card's interface names the socket; a card that is not
// on USB, or is gone, has none.
TEST(CardPlace, TheUsbSocketOfACard) {
    char pattern[] = "/tmp/trv-sysfs-XXXXXX";
    const std::string root = mkdtemp(pattern);
    const auto folder = [&](const std::string& path) { std::filesystem::create_directories(root + path); };
    const auto attribute = [&](const std::string& path, const std::string& text) {
        std::ofstream(root + path) << text << "\n";
    };
    const auto card = [&](int n, const std::string& device) {
        folder("/class/sound/card" + std::to_string(n));
        std::filesystem::create_directory_symlink(root + device, root + "/class/sound/card" + std::to_string(n) + "/device");
    };
    // Bus 3, a hub on port 1, the device on its port 4; and one on a root port of a virtual host.
    folder("/devices/pci0000:00/usb3/3-1/3-1.4/3-1.4:1.0");
    attribute("/devices/pci0000:00/usb3/busnum", "3");
    attribute("/devices/pci0000:00/usb3/devpath", "0");
    attribute("/devices/pci0000:00/usb3/3-1/busnum", "3");
    attribute("/devices/pci0000:00/usb3/3-1/devpath", "1");
    attribute("/devices/pci0000:00/usb3/3-1/3-1.4/busnum", "3");
    attribute("/devices/pci0000:00/usb3/3-1/3-1.4/devpath", "1.4");
    card(2, "/devices/pci0000:00/usb3/3-1/3-1.4/3-1.4:1.0");
    folder("/devices/platform/vhci_hcd.0/usb5/5-7/5-7:1.1");
    attribute("/devices/platform/vhci_hcd.0/usb5/5-7/busnum", "5");
    attribute("/devices/platform/vhci_hcd.0/usb5/5-7/devpath", "7");
    card(3, "/devices/platform/vhci_hcd.0/usb5/5-7/5-7:1.1");
    // A card on the PCI bus.
    folder("/devices/pci0000:00/0000:00:1f.3");
    card(0, "/devices/pci0000:00/0000:00:1f.3");
    EXPECT_EQ(midi::UsbPathOfCard(2, root), "3-1.4");
    EXPECT_EQ(midi::UsbPathOfCard(3, root), "5-7");
    EXPECT_EQ(midi::UsbPathOfCard(0, root), "");
    EXPECT_EQ(midi::UsbPathOfCard(9, root), "") << "a card that is gone";
    EXPECT_EQ(midi::UsbPathOfCard(-1, root), "") << "a program's client";
    std::filesystem::remove_all(root);
}

}  // namespace
