/*
 * Pairs the messages that arrived for one input with the buffers its owner queued, both in order
 * of arrival. Push stores a message, and Next turns the front one into a single callback: a short
 * message packed into the parameter, or a piece of SysEx copied into the front buffer. A header
 * gets MHDR_INQUEUE in AddBuffer and trades it for MHDR_DONE in Next or Reset. No lock is taken
 * here, so the caller must keep calls that change the queues apart.
 */
#include "midi/input_delivery.h"

#include <algorithm>
#include <cstring>

namespace midi {

namespace {
// The first byte goes lowest: 90 3C 40 (hex) becomes 0x403C90. Bytes after the third are left out.
uintptr_t PackShortMessage(const std::vector<uint8_t>& bytes) {
    uintptr_t packed = 0;
    for (size_t i = 0; i < bytes.size() && i < 3; ++i) packed |= static_cast<uintptr_t>(bytes[i]) << (8 * i);
    return packed;
}
}  // namespace

void InputDelivery::DropPending() {
    m_pending.clear();
    m_pendingBytes = 0;
    m_pendingSysEx = 0;
    m_offset = 0;
}

void InputDelivery::Push(std::vector<uint8_t> message) {
    // Not counted as dropped, unlike a message refused for lack of room.
    if (!m_started || message.empty()) return;
    // The same bound as the port's queue: a service thread that falls behind a
    // flooding device must not grow this without limit either.
    if (m_pending.size() >= kMaxQueuedMessages || m_pendingBytes + message.size() > kMaxQueuedBytes) {
        ++m_dropped;
        return;
    }
    m_pendingBytes += message.size();
    if (message[0] == 0xF0) ++m_pendingSysEx;
    m_pending.push_back(std::move(message));
}

MidiResult InputDelivery::AddBuffer(MIDIHDR* header) {
    const uint32_t flags = header->dwFlags.load();
    if ((flags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
    if ((flags & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
    header->dwBytesRecorded = 0;
    header->dwFlags = (flags & ~MHDR_DONE) | MHDR_INQUEUE;
    m_buffers.push_back(header);
    return MMSYSERR_NOERROR;
}

std::deque<MIDIHDR*> InputDelivery::Reset() {
    Stop();
    DropPending();
    std::deque<MIDIHDR*> returned;
    returned.swap(m_buffers);
    // The headers keep MHDR_PREPARED; zero recorded bytes tell the callback that the buffer came
    // back empty.
    for (MIDIHDR* header : returned) {
        header->dwBytesRecorded = 0;
        header->dwFlags = (header->dwFlags.load() & ~MHDR_INQUEUE) | MHDR_DONE;
    }
    return returned;
}

void InputDelivery::GiveBack(MidiHandle handle, const std::deque<MIDIHDR*>& buffers) const {
    for (MIDIHDR* header : buffers) Invoke(handle, Delivery{MIM_LONGDATA, reinterpret_cast<uintptr_t>(header)});
}

bool InputDelivery::HasWork() const {
    if (!m_started || m_pending.empty()) return false;
    // A short message needs no buffer; a SysEx message at the front holds up all behind it until
    // one is queued.
    const bool shortMessage = m_pending.front()[0] != 0xF0 && m_offset == 0;
    return shortMessage || !m_buffers.empty();
}

std::optional<InputDelivery::Delivery> InputDelivery::Next() {
    if (!HasWork()) return std::nullopt;
    std::vector<uint8_t>& message = m_pending.front();
    if (message[0] != 0xF0 && m_offset == 0) {
        const uintptr_t packed = PackShortMessage(message);
        m_pendingBytes -= message.size();
        m_pending.pop_front();
        return Delivery{MIM_DATA, packed};
    }
    MIDIHDR* header = m_buffers.front();
    m_buffers.pop_front();
    // A message longer than the buffer is spread over several: 600 bytes into buffers of 256 give
    // 256, 256 and 88, with m_offset at 256, 512 and then back at 0.
    const size_t n = std::min<size_t>(message.size() - m_offset, header->dwBufferLength);
    std::memcpy(header->lpData, message.data() + m_offset, n);
    header->dwBytesRecorded = static_cast<uint32_t>(n);
    header->dwFlags = (header->dwFlags.load() & ~MHDR_INQUEUE) | MHDR_DONE;
    m_offset += n;
    if (m_offset == message.size()) {
        // The whole size counts against the limit until the last piece is out. It is read before
        // pop_front, which destroys what `message` refers to.
        m_pendingBytes -= message.size();
        if (message[0] == 0xF0) --m_pendingSysEx;
        m_pending.pop_front();
        m_offset = 0;
    }
    return Delivery{MIM_LONGDATA, reinterpret_cast<uintptr_t>(header)};
}

MidiResult InputDelivery::Prepare(MIDIHDR* header) {
    header->dwFlags = header->dwFlags.load() | MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MidiResult InputDelivery::Unprepare(MIDIHDR* header) {
    if ((header->dwFlags.load() & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
    header->dwFlags = header->dwFlags.load() & ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

}  // namespace midi
