#pragma once
#include <string>

namespace midi {

// Where a sound card is plugged in, as sysfs tells it: "3-1.4" (bus 3, port 4
// of the hub on port 1) for a card on USB, the path dfu-util and udev give
// that socket. It stays the same while the device stays in the same socket,
// whatever the order devices were plugged in. Empty for a card that is not on
// USB, or one that is gone. `sysfs` is where sysfs is mounted (tests give a
// folder of their own).
std::string UsbPathOfCard(int card, const std::string& sysfs = "/sys");

}  // namespace midi
