#pragma once
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "midi/input_limits.h"
#include "midi/midi_service.h"
#include "platform/sync.h"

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
    // A message arrived; kept only while started, and only while what is kept
    // stays within the input limits (else dropped and counted).
    void Push(std::vector<uint8_t> message);
    // Messages dropped because the limits were reached, since the handle opened.
    uint64_t Dropped() const { return m_dropped; }
    MidiResult AddBuffer(MIDIHDR* header);
    bool HasBuffers() const { return !m_buffers.empty(); }
    // SysEx messages kept and not given to a buffer whole yet (one begun in
    // pieces counts once): each becomes one buffer or more. Short messages,
    // which no buffer takes, are not counted.
    uint64_t PendingSysExCount() const { return m_pendingSysEx; }
    // Reset: input stops, what is pending is dropped, and every queued buffer
    // comes back marked done with no bytes; GiveBack hands them to the host.
    std::deque<MIDIHDR*> Reset();
    void GiveBack(MidiHandle handle, const std::deque<MIDIHDR*>& buffers) const;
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
    uint64_t m_pendingBytes = 0;  // of every pending message, whole
    uint64_t m_pendingSysEx = 0;  // of the pending messages, those that start with F0
    size_t m_offset = 0;          // bytes of the first pending message already delivered
    uint64_t m_dropped = 0;
};

// Makes the next due callback of any handle in `handles` (a map from handle to
// an entry with a `delivery`), outside the caller's lock; `active` names the
// handle whose callback runs meanwhile. False when there was nothing to deliver.
template <typename Handles>
bool DeliverNext(Handles& handles, std::unique_lock<platform::Mutex>& lock, MidiHandle& active) {
    for (auto& [handle, entry] : handles) {
        const std::optional<InputDelivery::Delivery> delivery = entry.delivery.Next();
        if (!delivery) continue;
        const MidiHandle h = handle;
        const InputDelivery& target = entry.delivery;
        active = h;
        lock.unlock();
        target.Invoke(h, *delivery);
        lock.lock();
        active = 0;
        return true;
    }
    return false;
}

}  // namespace midi
