#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The descriptors of a class-compliant USB MIDI device (USB Audio Class 1.0
// with one MIDIStreaming interface), high speed: an AudioControl interface
// that names the MIDIStreaming one, which has one embedded and one external
// jack each way, a bulk OUT endpoint 0x01 into embedded IN jack 1 and a bulk IN
// endpoint 0x81 from embedded OUT jack 3, 512 bytes each. Jacks carry no names
// of their own, so Linux calls the port "PRODUCT MIDI 1".
namespace sim {

constexpr uint8_t kMidiOutEndpoint = 0x01;  // host to device
constexpr uint8_t kMidiInEndpoint = 0x81;   // device to host
constexpr uint16_t kBulkPacketSize = 512;

struct UsbStrings {
    std::string manufacturer;
    std::string product;
    std::string serial;
};

std::vector<uint8_t> DeviceDescriptor();
std::vector<uint8_t> ConfigurationDescriptor();  // the whole configuration
// String `index` (0: the language list, English (US) only); none for an
// index the device does not have or another language.
std::optional<std::vector<uint8_t>> StringDescriptor(const UsbStrings& strings, uint8_t index, uint16_t language);

}  // namespace sim
