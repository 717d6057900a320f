#include "protocol/echo_filter.h"

#include <mutex>

#include "protocol/crc32.h"

namespace {
uint64_t Fingerprint(const uint8_t* bytes, uint32_t length) {
    return (static_cast<uint64_t>(length) << 32) | Crc32(bytes, length);
}

std::chrono::steady_clock::duration Window() { return std::chrono::milliseconds(kEchoWindowMs); }
}  // namespace

void EchoFilter::NoteSent(const uint8_t* b, uint32_t length, TimePoint now) {
    const uint64_t fingerprint = Fingerprint(b, length);
    std::lock_guard<platform::Mutex> lock(m_lock);
    // Windows are judged by the times messages arrived (FindCopy), never by the
    // time of a send: a receiver that is behind would otherwise close the window
    // of a frame whose echo is already waiting in the queue. A frame pushed out
    // of the ring before its window was judged is judged neither way.
    m_sent[m_next] = Sent{fingerprint, now, true};
    m_next = (m_next + 1) % kRemembered;
}

int EchoFilter::FindCopy(const uint8_t* b, uint32_t length, TimePoint now) {
    JudgeClosedWindows(now);
    uint64_t fingerprint = 0;
    bool computed = false;
    // Oldest first: copies come back in the order their frames went out.
    for (int k = 1; k <= kRemembered; ++k) {
        const int i = (m_next + k) % kRemembered;
        const Sent& sent = m_sent[i];
        // A frame sent after the message arrived cannot be what came back.
        if (sent.at > now) continue;
        // The length first: most answers are a few bytes and never need the CRC.
        if (!sent.pending || static_cast<uint32_t>(sent.fingerprint >> 32) != length) continue;
        if (!computed) {
            fingerprint = Fingerprint(b, length);
            computed = true;
        }
        if (sent.fingerprint == fingerprint) return i;
    }
    return -1;
}

void EchoFilter::JudgeClosedWindows(TimePoint now) {
    for (Sent& sent : m_sent) {
        if (sent.pending && now > sent.at + Window()) {
            sent.pending = false;
            if (sent.at > m_lastMissed) m_lastMissed = sent.at;
        }
    }
}

void EchoFilter::NoteEcho(int index) {
    Sent& sent = m_sent[index];
    sent.pending = false;
    if (sent.at > m_lastEchoed) m_lastEchoed = sent.at;
    m_everEchoed = true;
}

bool EchoFilter::LineLoops(TimePoint now) {
    std::lock_guard<platform::Mutex> lock(m_lock);
    JudgeClosedWindows(now);
    return m_everEchoed && m_lastEchoed >= m_lastMissed;
}

bool EchoFilter::IsEcho(const uint8_t* b, uint32_t length, TimePoint now, bool evenUnproven) {
    std::lock_guard<platform::Mutex> lock(m_lock);
    const int index = FindCopy(b, length, now);
    if (index < 0) return false;
    if (!evenUnproven && !(m_everEchoed && m_lastEchoed >= m_lastMissed)) return false;
    NoteEcho(index);
    return true;
}

void EchoFilter::NoteRequest(const uint8_t* b, uint32_t length, TimePoint now) {
    std::lock_guard<platform::Mutex> lock(m_lock);
    const int index = FindCopy(b, length, now);
    if (index >= 0) NoteEcho(index);
}
