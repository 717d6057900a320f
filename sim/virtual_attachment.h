#pragma once
#include <string>

#include "midi/virtual/virtual_midi_service.h"
#include "sim/sim_device.h"

namespace sim {

// Plugs a simulated device into the virtual MIDI service as one output and one
// input port of the given name ("MERQ TRV-62", "MERQ TRV-62 (2)", ...).
class VirtualAttachment {
public:
    VirtualAttachment(midi::VirtualMidiService& service, SimDevice& device, const std::string& name);
    ~VirtualAttachment();
    VirtualAttachment(const VirtualAttachment&) = delete;
    VirtualAttachment& operator=(const VirtualAttachment&) = delete;

    // The device is unplugged: both ports disappear.
    void Unplug();

private:
    midi::VirtualMidiService& m_service;
    SimDevice& m_device;
    int m_outPort;
    int m_inPort;
};

}  // namespace sim
