#pragma once
#include <mutex>
#include <string>
#include <vector>

#include "midi/virtual/virtual_midi_service.h"
#include "tests/support/bytes.h"

namespace testing_support {

// An output port of the virtual service that records every message the host sends.
class CapturePort {
public:
    CapturePort(midi::VirtualMidiService& service, const std::string& name) {
        service.AddOutputPort(name, [this](const uint8_t* b, size_t n) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_messages.emplace_back(b, b + n);
        });
    }
    std::vector<Bytes> Messages() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_messages;
};

}  // namespace testing_support
