// The device's ports on a JACK server: one client with two ports.
#include "midi/jack/jack_client.h"
#include "sim/device_ports.h"

namespace sim {

namespace {

class JackDevicePorts : public DevicePorts {
public:
    JackDevicePorts(std::unique_ptr<midi::JackClient> client, Receiver receiver)
        : m_client(std::move(client)), m_receiver(std::move(receiver)) {
        const midi::JackClientEvents events{this, &JackDevicePorts::OnInput, nullptr};
        m_client->SetEvents(&events);
    }
    ~JackDevicePorts() override {
        m_client->SetEvents(nullptr);
        m_client.reset();  // deactivated and closed; then what its process callback read goes
    }
    bool Send(const uint8_t* data, size_t size) override {
        uint64_t sequence = 0;
        return m_client->Queue(data, size, 1000, &sequence);
    }
    const char* ApiName() const override { return "jack"; }

private:
    static void OnInput(void* self, const uint8_t* data, size_t size) {
        static_cast<JackDevicePorts*>(self)->m_receiver(data, size);
    }

    std::unique_ptr<midi::JackClient> m_client;
    Receiver m_receiver;
};

}  // namespace

std::unique_ptr<DevicePorts> DevicePorts::OpenJack(const Names& names, Receiver receiver) {
    auto client = midi::JackClient::Open(names.client, names.inPort, names.outPort);
    if (!client) return nullptr;
    return std::make_unique<JackDevicePorts>(std::move(client), std::move(receiver));
}

}  // namespace sim
