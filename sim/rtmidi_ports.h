#pragma once
#include <memory>
#include <string>

#include "sim/device_runner.h"

class RtMidiIn;
class RtMidiOut;

namespace sim {

// The device's two virtual ports ("MIDI In", "MIDI Out") on the ALSA sequencer
// or a JACK server, through RtMidi.
class RtMidiPorts {
public:
    RtMidiPorts();
    ~RtMidiPorts();
    RtMidiPorts(const RtMidiPorts&) = delete;
    RtMidiPorts& operator=(const RtMidiPorts&) = delete;

    // `api`: "alsa", "jack" or "auto" (the sequencer where it can be opened,
    // else JACK, as the updater chooses). Empty on success, else the reason.
    std::string Open(const std::string& api, const std::string& clientName, DeviceRunner& runner);
    std::string ApiName() const;

private:
    std::unique_ptr<RtMidiIn> m_in;
    std::unique_ptr<RtMidiOut> m_out;
};

}  // namespace sim
