#include "sim/vhci_attach.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace sim {

namespace {

// Strings are put together in streams: GCC 12 at -O3 warns (-Wrestrict) inside
// libstdc++'s operator+ chains of strings.
const char* const kVhci = "/sys/devices/platform/vhci_hcd.0";
// Debian's kernel: 15 ports per hub, a high-speed and a SuperSpeed hub per
// controller, numbered hub by hub; the `status` files list them.
constexpr int kPortsPerHub = 15;
constexpr int kUsbSpeedHigh = 3;  // enum usb_device_speed
constexpr int kPortFree = 4;      // VDEV_ST_NULL

// The free high-speed ports, in order, from status, status.1, status.2, ...
// Each line: "hs  0003 004 000 00000000 000000 0-0" (hub, port, state, ...).
std::vector<int> FreeHighSpeedPorts() {
    std::vector<int> ports;
    for (int controller = 0;; ++controller) {
        std::ostringstream path;
        path << kVhci << "/status";
        if (controller > 0) path << '.' << controller;
        std::ifstream status(path.str());
        if (!status) break;
        std::string line;
        std::getline(status, line);  // the column names
        while (std::getline(status, line)) {
            std::istringstream fields(line);
            std::string hub;
            int port = -1, state = -1;
            if (fields >> hub >> port >> state && hub == "hs" && state == kPortFree) ports.push_back(port);
        }
    }
    return ports;
}

std::string Failure(const char* what, int error) {
    std::ostringstream text;
    text << kVhci << what << ": " << std::strerror(error);
    return text.str();
}

}  // namespace

std::string AttachToVhci(int socket, uint32_t devid, VhciPort* attached) {
    const std::vector<int> ports = FreeHighSpeedPorts();
    if (ports.empty()) return Failure("/status: no free high-speed port", ENOSPC);
    std::ostringstream attachFile;
    attachFile << kVhci << "/attach";
    for (int port : ports) {
        std::ostringstream request;
        request << port << ' ' << socket << ' ' << devid << ' ' << kUsbSpeedHigh;
        const std::string text = request.str();
        const int file = open(attachFile.str().c_str(), O_WRONLY | O_CLOEXEC);
        if (file < 0) return Failure("/attach", errno);
        const bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        const int error = errno;
        close(file);
        if (written) {
            std::ostringstream path;  // the controller, and its hub's port from 1
            path << "usb-vhci_hcd." << port / (2 * kPortsPerHub) << '-' << port % kPortsPerHub + 1;
            attached->port = port;
            attached->usbPath = path.str();
            return {};
        }
        if (error != EBUSY) return Failure("/attach", error);
        // Taken since the status was read: the next one.
    }
    return Failure("/attach: every free port was taken meanwhile", EBUSY);
}

}  // namespace sim
