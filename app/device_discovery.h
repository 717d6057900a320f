#pragma once
#include <string>
#include <vector>

// Finding the device by its MIDI port names.

// The device name copy n looks for: "MERQ TRV-62", or "MERQ TRV-62 (n)" from 2 on.
std::string DeviceNameFor(int instance);

// How port names are encoded: a match may only begin at a character boundary,
// never on a later byte of a multi-byte character.
enum class CodePage { Utf8, ShiftJis };

// True when `portName` contains `deviceName` (case-sensitive) starting at a
// character boundary.
bool PortNameMatches(const std::string& portName, const std::string& deviceName, CodePage codePage = CodePage::Utf8);

struct DiscoveryResult {
    enum class Decision { OneDevice, MultipleDevices, NoDevice };
    Decision decision = Decision::NoDevice;
    int outMatches = 0;
    int inMatches = 0;
    int outIndex = -1;  // the last matching entry; selected only for OneDevice
    int inIndex = -1;
};

DiscoveryResult DecideDevices(const std::vector<std::string>& outNames, const std::vector<std::string>& inNames,
                              const std::string& deviceName, CodePage codePage = CodePage::Utf8);

// The port-list rule: a single output port (on the original platform, the
// system's own synthesizer and nothing else) or no input port leaves "Execute"
// and "Version Check" disabled, whatever the scan found.
bool PortListRuleApplies(size_t outCount, size_t inCount);
