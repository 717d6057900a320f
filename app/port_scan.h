#pragma once
#include <string>
#include <vector>

#include "app/device_discovery.h"

namespace midi {
class MidiInPort;
class MidiOutPort;
}  // namespace midi

// One scan of the MIDI ports, as every front end makes it: the names in the
// service's order (a name's index is its port number), cut to 39 characters as
// the lists and the matching take them, the same names whole, and what
// discovery decides for copy `instance`.
struct PortScan {
    std::vector<std::string> outNames, inNames;
    std::vector<std::string> outWholeNames, inWholeNames;
    DiscoveryResult found;
};

PortScan ScanPorts(midi::MidiOutPort& out, midi::MidiInPort& in, int instance, CodePage codePage = CodePage::Utf8);
