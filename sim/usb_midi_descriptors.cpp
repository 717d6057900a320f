#include "sim/usb_midi_descriptors.h"

#include <algorithm>

namespace sim {

namespace {

constexpr uint16_t kVendor = 0x1209;   // as the test gadgets: pid.codes' test IDs
constexpr uint16_t kProduct = 0x0001;
constexpr uint16_t kEnglishUs = 0x0409;

constexpr uint8_t kTypeDevice = 1, kTypeConfiguration = 2, kTypeString = 3, kTypeInterface = 4, kTypeEndpoint = 5;
constexpr uint8_t kCsInterface = 0x24, kCsEndpoint = 0x25;
constexpr uint8_t kClassAudio = 1, kSubclassAudioControl = 1, kSubclassMidiStreaming = 3;
constexpr uint8_t kHeader = 1, kMidiInJack = 2, kMidiOutJack = 3, kMsGeneral = 1;
constexpr uint8_t kEmbedded = 1, kExternal = 2;

uint8_t Low(uint16_t v) { return static_cast<uint8_t>(v & 0xFF); }
uint8_t High(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

}  // namespace

std::vector<uint8_t> DeviceDescriptor() {
    return {18, kTypeDevice, 0x00, 0x02,  // USB 2.0
            0, 0, 0,                      // class per interface
            64,                           // endpoint 0's packet size
            Low(kVendor), High(kVendor), Low(kProduct), High(kProduct), 0x00, 0x01,  // device release 1.00
            1, 2, 3,                      // manufacturer, product, serial number strings
            1};                           // configurations
}

std::vector<uint8_t> ConfigurationDescriptor() {
    constexpr size_t kMsHeaderAt = 36;  // where the MIDIStreaming interface's class-specific part begins
    std::vector<uint8_t> d = {
        9, kTypeConfiguration, 0, 0,  // total length, set below
        2, 1, 0,                      // two interfaces, configuration 1, no name
        0x80, 50,                     // bus powered, 100 mA
        // Interface 0: AudioControl, and its header naming interface 1.
        9, kTypeInterface, 0, 0, 0, kClassAudio, kSubclassAudioControl, 0, 0,
        9, kCsInterface, kHeader, 0x00, 0x01, 9, 0, 1, 1,
        // Interface 1: MIDIStreaming, two endpoints; its header's total length
        // (jacks and endpoints included) set below.
        9, kTypeInterface, 1, 0, 2, kClassAudio, kSubclassMidiStreaming, 0, 0,
        7, kCsInterface, kHeader, 0x00, 0x01, 0, 0,
        6, kCsInterface, kMidiInJack, kEmbedded, 1, 0,            // IN jack 1: from the host
        6, kCsInterface, kMidiInJack, kExternal, 2, 0,            // IN jack 2: the device's MIDI IN
        9, kCsInterface, kMidiOutJack, kEmbedded, 3, 1, 2, 1, 0,  // OUT jack 3 (to the host), from jack 2
        9, kCsInterface, kMidiOutJack, kExternal, 4, 1, 1, 1, 0,  // OUT jack 4: the device's MIDI OUT, from jack 1
        9, kTypeEndpoint, kMidiOutEndpoint, 0x02, Low(kBulkPacketSize), High(kBulkPacketSize), 0, 0, 0,
        5, kCsEndpoint, kMsGeneral, 1, 1,  // carries embedded IN jack 1
        9, kTypeEndpoint, kMidiInEndpoint, 0x02, Low(kBulkPacketSize), High(kBulkPacketSize), 0, 0, 0,
        5, kCsEndpoint, kMsGeneral, 1, 3,  // carries embedded OUT jack 3
    };
    const auto total = static_cast<uint16_t>(d.size());
    const auto msTotal = static_cast<uint16_t>(d.size() - kMsHeaderAt);
    d[2] = Low(total);
    d[3] = High(total);
    d[kMsHeaderAt + 5] = Low(msTotal);
    d[kMsHeaderAt + 6] = High(msTotal);
    return d;
}

std::optional<std::vector<uint8_t>> StringDescriptor(const UsbStrings& strings, uint8_t index, uint16_t language) {
    if (index == 0) return std::vector<uint8_t>{4, kTypeString, Low(kEnglishUs), High(kEnglishUs)};
    if (language != kEnglishUs || index > 3) return std::nullopt;
    const std::string& text = index == 1 ? strings.manufacturer : index == 2 ? strings.product : strings.serial;
    const size_t characters = std::min<size_t>(text.size(), 126);  // a descriptor's length is one byte
    std::vector<uint8_t> d(2 + 2 * characters, 0);
    d[0] = static_cast<uint8_t>(d.size());
    d[1] = kTypeString;
    for (size_t i = 0; i < characters; ++i) d[2 + 2 * i] = static_cast<uint8_t>(text[i]);  // ASCII as UTF-16LE
    return d;
}

}  // namespace sim
