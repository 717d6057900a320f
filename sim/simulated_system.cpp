#include "sim/simulated_system.h"

namespace sim {

SimulatedSystem::SimulatedSystem(SimConfig config, const std::string& deviceName, bool withMidiThrough,
                                 Completion completion)
    : VirtualMidiService(completion), device(std::move(config)) {
    if (withMidiThrough) {
        // Input port ids follow output port ids; the through port is the first of each list.
        m_throughIn = AddInputPort("Midi Through Port-0");
        const int in = m_throughIn;
        AddOutputPort("Midi Through Port-0", [this, in](const uint8_t* b, size_t n) {
            SendToHost(in, std::vector<uint8_t>(b, b + n));
        });
    }
    m_attachment = std::make_unique<VirtualAttachment>(*this, device, deviceName);
}

SimulatedSystem::~SimulatedSystem() = default;

}  // namespace sim
