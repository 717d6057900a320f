#pragma once
#include <memory>
#include <string>

#include "midi/virtual/virtual_midi_service.h"
#include "sim/sim_device.h"
#include "sim/virtual_attachment.h"

namespace sim {

// A MIDI service as a desktop with one device attached would show it: the
// system's "Midi Through Port-0" (output looped back to input) first, then the
// simulated device's ports.
class SimulatedSystem : public midi::VirtualMidiService {
public:
    explicit SimulatedSystem(SimConfig config = {}, const std::string& deviceName = "MERQ TRV-62",
                             bool withMidiThrough = true, Completion completion = Completion::OnServiceThread);
    ~SimulatedSystem() override;

    // The device is unplugged: its ports disappear.
    void Unplug() { m_attachment->Unplug(); }

    SimDevice device;

private:
    int m_throughIn = 0;
    std::unique_ptr<VirtualAttachment> m_attachment;
};

}  // namespace sim
