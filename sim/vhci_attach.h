#pragma once
#include <cstdint>
#include <string>

// Plugging a device served over USB/IP into the kernel's virtual host
// controller (vhci_hcd) without the usbip tools: the socket of an open
// connection, a port and the device's speed written to the controller's
// `attach` file; the kernel then talks USB/IP on that socket.
namespace sim {

struct VhciPort {
    int port = -1;        // the controller's port number, as `attach` and `detach` take it
    std::string usbPath;  // as the kernel names the device's place ("usb-vhci_hcd.0-3")
};

// Attaches the connection on `socket` (the kernel's end; close it afterwards)
// at the first free high-speed port, as device `devid`. Empty on success, else
// the reason.
std::string AttachToVhci(int socket, uint32_t devid, VhciPort* attached);

}  // namespace sim
