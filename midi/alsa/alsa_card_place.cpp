#include "midi/alsa/alsa_card_place.h"

#include <climits>
#include <cstdlib>
#include <fstream>

namespace midi {

namespace {

// The first line of a sysfs attribute, or empty.
std::string Attribute(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

bool Digits(const std::string& text, bool dots) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (dots && c == '.'))) return false;
    }
    return true;
}

}  // namespace

std::string UsbPathOfCard(int card, const std::string& sysfs) {
    if (card < 0) return {};
    char resolved[PATH_MAX];
    const std::string link = sysfs + "/class/sound/card" + std::to_string(card) + "/device";
    if (realpath(link.c_str(), resolved) == nullptr) return {};
    // The card's device is a USB interface ("3-1:1.0"); the USB device above it
    // has the bus number and the port path. A root hub's path is "0": no socket.
    char root[PATH_MAX];
    if (realpath(sysfs.c_str(), root) == nullptr) return {};
    const std::string devices = std::string(root) + "/devices/";
    std::string folder = resolved;
    while (folder.size() > devices.size() && folder.compare(0, devices.size(), devices) == 0) {
        const std::string bus = Attribute(folder + "/busnum");
        const std::string path = Attribute(folder + "/devpath");
        if (Digits(bus, false) && Digits(path, true)) return path == "0" ? std::string() : bus + "-" + path;
        folder.erase(folder.rfind('/'));
    }
    return {};
}

}  // namespace midi
