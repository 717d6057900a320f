#pragma once
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "midi/midi_service.h"

namespace midi {

// What every service backend does with one open input handle: it keeps the
// buffers the host hands in and the messages that arrive, and gives them back as
// the platform service would. A SysEx message fills one buffer; a longer one
// comes back in buffer-sized pieces; a short message comes as MIM_DATA. Not
// thread-safe: the owning service guards it with its own lock.
class InputDelivery {
public:
    InputDelivery(MidiInProc callback, uintptr_t instance) : m_callback(callback), m_instance(instance) {}

    // One callback to make, outside the service's lock.
    struct Delivery {
        unsigned message;
        uintptr_t param1;
    };

    bool Started() const { return m_started; }
    void Start() { m_started = true; }
    void Stop() { m_started = false; }
    // What has not been given to a buffer yet is dropped.
    void DropPending();
    // A message arrived; kept only while started.
    void Push(std::vector<uint8_t> message);
    MidiResult AddBuffer(MIDIHDR* header);
    bool HasBuffers() const { return !m_buffers.empty(); }
    // Reset: every queued buffer comes back marked done with no bytes.
    std::deque<MIDIHDR*> TakeBuffersBack();
    bool HasWork() const;
    // Fills the next buffer (or takes the next short message); none when idle.
    std::optional<Delivery> Next();
    void Invoke(MidiHandle handle, const Delivery& delivery) const {
        m_callback(handle, delivery.message, m_instance, delivery.param1, 0);
    }

    static MidiResult Prepare(MIDIHDR* header);
    static MidiResult Unprepare(MIDIHDR* header);

private:
    MidiInProc m_callback;
    uintptr_t m_instance;
    bool m_started = false;
    std::deque<MIDIHDR*> m_buffers;
    std::deque<std::vector<uint8_t>> m_pending;
    size_t m_offset = 0;  // bytes of the first pending message already delivered
};

}  // namespace midi
