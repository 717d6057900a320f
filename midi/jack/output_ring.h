#pragma once
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace midi {

// Messages on their way from a sending thread to JACK's process thread: one
// writer and one reader at a time, no lock and no allocation on the reader's
// side. Each message carries the generation of the connection it was sent on
// (a message of a closed connection is dropped, never sent on the next one) and
// its sequence number (what the reader has written tells the sender it left).
class OutputRing {
public:
    struct Header {
        uint32_t size = 0;
        uint32_t generation = 0;
        uint64_t sequence = 0;
    };

    explicit OutputRing(size_t bytes) : m_buffer(bytes) {}

    // Whether a message of this size can ever be taken.
    bool Fits(size_t size) const { return sizeof(Header) + size <= m_buffer.size(); }
    // Writer: false when there is no room now.
    bool Push(const uint8_t* data, size_t size, uint32_t generation, uint64_t sequence) {
        const size_t head = m_head.load(std::memory_order_relaxed);
        const size_t tail = m_tail.load(std::memory_order_acquire);
        const size_t needed = sizeof(Header) + size;
        if (m_buffer.size() - (head - tail) < needed) return false;
        const Header header{static_cast<uint32_t>(size), generation, sequence};
        Write(head, &header, sizeof header);
        Write(head + sizeof header, data, size);
        m_head.store(head + needed, std::memory_order_release);
        return true;
    }
    bool Empty() const { return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_acquire); }

    // Reader: the first message's header, if there is one.
    bool Peek(Header* header) const {
        const size_t tail = m_tail.load(std::memory_order_relaxed);
        if (m_head.load(std::memory_order_acquire) == tail) return false;
        Read(tail, header, sizeof *header);
        return true;
    }
    // Reader: the first message's bytes (Peek's size of them), copied by
    // `copy(to, from, size)` (one or two parts, where the ring wraps).
    using Copy = void (*)(uint8_t* to, const uint8_t* from, size_t size);
    void CopyOut(const Header& header, uint8_t* to, Copy copy = &Memcpy) const {
        const size_t start = (m_tail.load(std::memory_order_relaxed) + sizeof header) % m_buffer.size();
        const size_t first = std::min<size_t>(header.size, m_buffer.size() - start);
        copy(to, m_buffer.data() + start, first);
        copy(to + first, m_buffer.data(), header.size - first);
    }
    // Reader: the first message is done with.
    void Pop(const Header& header) {
        m_tail.store(m_tail.load(std::memory_order_relaxed) + sizeof header + header.size, std::memory_order_release);
    }

private:
    static void Memcpy(uint8_t* to, const uint8_t* from, size_t size) { std::memcpy(to, from, size); }
    // Positions count up for ever; the buffer index is their remainder.
    void Write(size_t at, const void* from, size_t size) {
        const auto* bytes = static_cast<const uint8_t*>(from);
        const size_t start = at % m_buffer.size();
        const size_t first = std::min(size, m_buffer.size() - start);
        std::memcpy(m_buffer.data() + start, bytes, first);
        std::memcpy(m_buffer.data(), bytes + first, size - first);
    }
    void Read(size_t at, void* to, size_t size) const {
        auto* bytes = static_cast<uint8_t*>(to);
        const size_t start = at % m_buffer.size();
        const size_t first = std::min(size, m_buffer.size() - start);
        std::memcpy(bytes, m_buffer.data() + start, first);
        std::memcpy(bytes + first, m_buffer.data(), size - first);
    }

    std::vector<uint8_t> m_buffer;
    std::atomic<size_t> m_head{0};  // written up to (writer)
    std::atomic<size_t> m_tail{0};  // read up to (reader)
};

}  // namespace midi
