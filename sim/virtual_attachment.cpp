/*
 * Joins device and service through callbacks: host output reaches OnHostMessage with its send
 * time, and device messages go to the input port with their delay.
 */
#include "sim/virtual_attachment.h"

namespace sim {

VirtualAttachment::VirtualAttachment(midi::VirtualMidiService& service, SimDevice& device, const std::string& name)
    : m_service(service), m_device(device) {
    m_outPort = service.AddTimedOutputPort(
        name, [&device](const uint8_t* b, size_t n, std::chrono::steady_clock::time_point sentAt) {
            device.OnHostMessage(b, n, sentAt);
        });
    m_inPort = service.AddInputPort(name);
    const int inPort = m_inPort;
    device.SetSender([&service, inPort](std::vector<uint8_t> bytes, int64_t delayMs) {
        service.SendToHost(inPort, std::move(bytes), delayMs);
    });
    device.SetVanishHandler([this] { Unplug(); });
}

VirtualAttachment::~VirtualAttachment() {
    // The callbacks hold this object and the service, so they are detached before the ports go.
    // Unplug may already have run by then.
    m_device.SetSender(nullptr);
    m_device.SetVanishHandler(nullptr);
    Unplug();
}

void VirtualAttachment::Unplug() {
    m_service.RemovePort(m_outPort);
    m_service.RemovePort(m_inPort);
}

}  // namespace sim
