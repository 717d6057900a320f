#include "sim/usbip_midi_device.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "sim/usb_midi_packets.h"

namespace sim {

namespace {

// What a device keeps for the host while no IN request is there; beyond it
// answers are lost, as in a full FIFO.
constexpr size_t kHeldBytes = 64 * 1024;
// The largest transfer the host's MIDI driver asks for is one bulk packet; a
// longer one here is a broken stream.
constexpr int32_t kLargestTransfer = 64 * 1024;

constexpr int32_t kStall = -EPIPE;
constexpr uint8_t kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6, kGetConfiguration = 8,
                  kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11;

uint16_t Word(const std::array<uint8_t, 8>& setup, size_t at) {
    return static_cast<uint16_t>(setup[at] | setup[at + 1] << 8);
}

}  // namespace

UsbipMidiDevice::UsbipMidiDevice(int socket, UsbStrings strings, DeviceRunner& runner, Log log)
    : m_socket(socket),
      m_strings(std::move(strings)),
      m_log(std::move(log)),
      m_parser([&runner](std::vector<uint8_t> message) { runner.Receive(std::move(message)); }) {
    runner.SetSender([this](const std::vector<uint8_t>& message) { return ToHost(message); });
    m_reader = std::thread([this] { ReadLoop(); });
}

UsbipMidiDevice::~UsbipMidiDevice() {
    shutdown(m_socket, SHUT_RDWR);  // the reader's read ends
    if (m_reader.joinable()) m_reader.join();
    close(m_socket);
}

bool UsbipMidiDevice::ReadAll(uint8_t* into, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = read(m_socket, into + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return false;
        }
    }
    return true;
}

void UsbipMidiDevice::ReadLoop() {
    uint8_t header[usbip::kHeaderSize];
    while (ReadAll(header, sizeof header)) {
        const usbip::Command command = usbip::ParseCommand(header);
        if (command.command == usbip::kCmdUnlink) {
            OnUnlink(command);
            continue;
        }
        // A command it does not know ends the connection, as in the kernel's own
        // USB/IP server; so do ISO packets (the device has no isochronous
        // endpoint) and a length no MIDI transfer has: the stream cannot be followed.
        if (command.command != usbip::kCmdSubmit || command.isoPackets > 0 || command.length < 0 ||
            command.length > kLargestTransfer) {
            if (m_log) {
                m_log("USB/IP command " + std::to_string(command.command) + " (" +
                      std::to_string(command.isoPackets) + " ISO packets, length " + std::to_string(command.length) +
                      ") not understood: connection dropped");
            }
            break;
        }
        std::vector<uint8_t> data;
        if (command.direction == usbip::kDirOut && command.length > 0) {
            data.resize(static_cast<size_t>(command.length));
            if (!ReadAll(data.data(), data.size())) break;
        }
        OnSubmit(command, data);
    }
    // Closed by the host, or dropped here: either way the device is unplugged.
    shutdown(m_socket, SHUT_RDWR);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connected = false;
    m_heldIn.clear();
    m_toHost.clear();
}

void UsbipMidiDevice::OnSubmit(const usbip::Command& command, const std::vector<uint8_t>& data) {
    const bool in = command.direction == usbip::kDirIn;
    if (command.endpoint == 0) {
        std::vector<uint8_t> reply;
        const int32_t status = Control(command.setup, &reply);
        if (reply.size() > static_cast<size_t>(command.length)) reply.resize(static_cast<size_t>(command.length));
        std::lock_guard<std::mutex> lock(m_mutex);
        SendLocked(usbip::RetSubmit(command.seqnum, status, reply, in ? 0 : command.length));
        return;
    }
    if (command.endpoint == (kMidiOutEndpoint & 0x0F) && !in) {
        const std::vector<uint8_t> bytes = PacketsToBytes(data.data(), data.size());
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            SendLocked(usbip::RetSubmit(command.seqnum, 0, {}, command.length));
        }
        m_parser.Feed(bytes.data(), bytes.size());
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (command.endpoint == (kMidiInEndpoint & 0x0F) && in) {
        m_heldIn.push_back({command.seqnum, command.length});
        DeliverLocked();
    } else {
        SendLocked(usbip::RetSubmit(command.seqnum, kStall, {}));  // no such endpoint
    }
}

void UsbipMidiDevice::OnUnlink(const usbip::Command& command) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_heldIn.begin(); it != m_heldIn.end(); ++it) {
        if (it->seqnum == command.unlinkSeqnum) {
            m_heldIn.erase(it);
            SendLocked(usbip::RetUnlink(command.seqnum, -ECONNRESET));
            return;
        }
    }
    SendLocked(usbip::RetUnlink(command.seqnum, 0));  // answered already
}

int32_t UsbipMidiDevice::Control(const std::array<uint8_t, 8>& setup, std::vector<uint8_t>* data) {
    const uint8_t requestType = setup[0];
    const uint8_t request = setup[1];
    const uint16_t value = Word(setup, 2);
    const uint16_t index = Word(setup, 4);
    if ((requestType & 0x60) != 0) return kStall;  // no class or vendor requests
    switch (request) {
        case kGetStatus:
            *data = {0, 0};
            return 0;
        case kClearFeature:
        case kSetFeature:
            return 0;
        case kGetDescriptor: {
            const uint8_t type = static_cast<uint8_t>(value >> 8);
            const uint8_t number = static_cast<uint8_t>(value);
            if (type == 1 && number == 0) {
                *data = DeviceDescriptor();
            } else if (type == 2 && number == 0) {
                *data = ConfigurationDescriptor();
            } else if (type == 3) {
                auto string = StringDescriptor(m_strings, number, index);
                if (!string) return kStall;
                *data = *string;
            } else {
                return kStall;  // no qualifier, no other-speed configuration, no BOS
            }
            return 0;
        }
        case kGetConfiguration:
            *data = {m_configuration};
            return 0;
        case kSetConfiguration:
            if (value > 1) return kStall;
            m_configuration = static_cast<uint8_t>(value);
            return 0;
        case kGetInterface:
            if (index > 1) return kStall;
            *data = {0};
            return 0;
        case kSetInterface:
            return index <= 1 && value == 0 ? 0 : kStall;  // one setting per interface
        default:
            return kStall;
    }
}

bool UsbipMidiDevice::ToHost(const std::vector<uint8_t>& message) {
    const std::vector<uint8_t> packets = MessageToPackets(message);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_connected || m_toHost.size() + packets.size() > kHeldBytes) return false;
    m_toHost.insert(m_toHost.end(), packets.begin(), packets.end());
    DeliverLocked();
    return true;
}

void UsbipMidiDevice::DeliverLocked() {
    while (!m_heldIn.empty() && !m_toHost.empty()) {
        const HeldIn request = m_heldIn.front();
        const size_t count = std::min(m_toHost.size(), static_cast<size_t>(request.length) / 4 * 4);
        if (count == 0) break;  // a request too short for a packet waits for ever, as on the bus
        m_heldIn.pop_front();
        std::vector<uint8_t> data(m_toHost.begin(), m_toHost.begin() + static_cast<std::ptrdiff_t>(count));
        m_toHost.erase(m_toHost.begin(), m_toHost.begin() + static_cast<std::ptrdiff_t>(count));
        SendLocked(usbip::RetSubmit(request.seqnum, 0, data));
    }
}

void UsbipMidiDevice::SendLocked(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size() && m_connected) {
        const ssize_t n = send(m_socket, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            return;  // the host has gone; the reader sees it too
        }
    }
}

}  // namespace sim
