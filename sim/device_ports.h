#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sim {

// A device's two ports on the system's MIDI service, for other programs to
// connect to, as a USB MIDI device's are: one client named as the device, with
// a port that receives (`inPort`, "MIDI In") and one that sends (`outPort`,
// "MIDI Out"). On the ALSA sequencer a client of its own whose ports anyone may
// subscribe to; on a JACK server a client with two ports. The simulated device
// and the MIDI contract tests' peer stand behind them.
class DevicePorts {
public:
    // What arrives on the receiving port, one whole message at a time (a SysEx
    // joined from its parts), on the MIDI system's thread.
    using Receiver = std::function<void(const uint8_t* data, size_t size)>;

    virtual ~DevicePorts() = default;
    // To every port connected to the sending one; false when the system refused it.
    virtual bool Send(const uint8_t* data, size_t size) = 0;
    // "alsa" or "jack".
    virtual const char* ApiName() const = 0;

    struct Names {
        std::string client;
        std::string inPort = "MIDI In";
        std::string outPort = "MIDI Out";
    };
    // `api`: "alsa", "jack" or "auto" (the sequencer where it can be opened,
    // else JACK, as the updater chooses). Null on failure, with the reason.
    static std::unique_ptr<DevicePorts> Open(const std::string& api, const Names& names, Receiver receiver,
                                             std::string* failure);
    static std::unique_ptr<DevicePorts> OpenAlsa(const Names& names, Receiver receiver);
    static std::unique_ptr<DevicePorts> OpenJack(const Names& names, Receiver receiver);
};

}  // namespace sim
