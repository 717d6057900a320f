/*
 * Decides from the output and input port names whether one device, several or none is connected.
 * DecideDevices counts matches per list through CountMatches, which tests names with
 * PortNameMatches, and that walks a name in steps of CharacterLength. No state is kept between
 * calls.
 */
#include "app/device_discovery.h"

#include "res/strings.h"

std::string DeviceNameFor(int instance) {
    if (instance <= 1) return texts::kDeviceName;
    return FormatText(texts::kDeviceNameFormat, texts::kDeviceName, instance);
}

namespace {
size_t CharacterLength(unsigned char lead, CodePage codePage) {
    if (codePage == CodePage::ShiftJis) {
        // The second byte of a Shift-JIS pair can equal an ASCII letter: in 83 4D the 4D would
        // read as "M". Stepping by 2 keeps a match from starting there.
        return ((lead >= 0x81 && lead <= 0x9F) || (lead >= 0xE0 && lead <= 0xFC)) ? 2 : 1;
    }
    if (lead >= 0xF0 && lead <= 0xF7) return 4;
    if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
    if (lead >= 0xC0) return 2;
    return 1;  // ASCII, or a stray continuation byte taken on its own
}

int CountMatches(const std::vector<std::string>& names, const std::string& deviceName, CodePage codePage,
                 int* lastIndex) {
    int matches = 0;
    for (size_t i = 0; i < names.size(); ++i) {
        if (PortNameMatches(names[i], deviceName, codePage)) {
            ++matches;
            *lastIndex = static_cast<int>(i);
        }
    }
    return matches;
}
}  // namespace

bool PortNameMatches(const std::string& portName, const std::string& deviceName, CodePage codePage) {
    if (deviceName.empty()) return true;
    // Adding on the left avoids the unsigned wrap that subtracting the sizes would give when the
    // port name is the shorter one.
    for (size_t i = 0; i + deviceName.size() <= portName.size();
         i += CharacterLength(static_cast<unsigned char>(portName[i]), codePage)) {
        if (portName.compare(i, deviceName.size(), deviceName) == 0) return true;
    }
    return false;
}

DiscoveryResult DecideDevices(const std::vector<std::string>& outNames, const std::vector<std::string>& inNames,
                              const std::string& deviceName, CodePage codePage) {
    DiscoveryResult result;
    int outIndex = -1, inIndex = -1;
    result.outMatches = CountMatches(outNames, deviceName, codePage, &outIndex);
    result.inMatches = CountMatches(inNames, deviceName, codePage, &inIndex);
    // Uneven counts, such as 1 output and 2 inputs, meet neither branch and stay NoDevice with
    // both indexes at -1.
    if (result.outMatches == 1 && result.inMatches == 1) {
        result.decision = DiscoveryResult::Decision::OneDevice;
        result.outIndex = outIndex;
        result.inIndex = inIndex;
    } else if (result.outMatches >= 2 && result.inMatches >= 2) {
        result.decision = DiscoveryResult::Decision::MultipleDevices;
    }
    return result;
}

bool PortListRuleApplies(size_t outCount, size_t inCount) { return outCount == 1 || inCount == 0; }
