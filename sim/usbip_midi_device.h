#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/device_runner.h"
#include "sim/midi_stream_parser.h"
#include "sim/usb_midi_descriptors.h"
#include "sim/usbip_wire.h"

namespace sim {

// A class-compliant USB MIDI device served on one USB/IP connection to the
// kernel's virtual host controller: it answers the host's control requests from
// its descriptors, hands what the host writes to its bulk OUT endpoint to the
// simulated device as whole MIDI messages, and answers the host's bulk IN
// requests with what the device sends, as USB-MIDI packets. A bulk IN request
// is held until there is something to send, as a device answers IN tokens with
// NAK until then, and an unlinked one goes unanswered. The connection is read
// on a thread of its own; the device's answers come on the runner's thread.
// It prints nothing itself: what its owner should know (a stream it could not
// follow) goes to the owner's log.
class UsbipMidiDevice {
public:
    // One line, without its end, on the reader's thread.
    using Log = std::function<void(const std::string& line)>;

    // Takes `socket`, one end of the connection.
    UsbipMidiDevice(int socket, UsbStrings strings, DeviceRunner& runner, Log log);
    // Closes the connection, which the host takes for an unplug, and waits for
    // the reader. The runner must have stopped: its sender is this device.
    ~UsbipMidiDevice();
    UsbipMidiDevice(const UsbipMidiDevice&) = delete;
    UsbipMidiDevice& operator=(const UsbipMidiDevice&) = delete;

    // False once the host has closed the connection (the port was detached).
    bool Connected() const { return m_connected.load(); }

private:
    struct HeldIn {
        uint32_t seqnum;
        int32_t length;
    };
    void ReadLoop();
    bool ReadAll(uint8_t* into, size_t length);
    void OnSubmit(const usbip::Command& command, const std::vector<uint8_t>& data);
    void OnUnlink(const usbip::Command& command);
    // The answer to a control request: status 0 or -EPIPE (a stall), and its data.
    int32_t Control(const std::array<uint8_t, 8>& setup, std::vector<uint8_t>* data);
    bool ToHost(const std::vector<uint8_t>& message);
    void DeliverLocked();
    void SendLocked(const std::vector<uint8_t>& bytes);

    const int m_socket;
    const UsbStrings m_strings;
    const Log m_log;
    MidiStreamParser m_parser;  // the reader's only
    uint8_t m_configuration = 0;  // the reader's only
    std::atomic<bool> m_connected{true};
    std::mutex m_mutex;  // what follows, and every write on the socket
    std::deque<HeldIn> m_heldIn;
    std::deque<uint8_t> m_toHost;  // packets the device has sent and no IN request has taken yet
    std::thread m_reader;
};

}  // namespace sim
