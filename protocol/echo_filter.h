#pragma once
#include <chrono>
#include <cstdint>

#include "platform/sync.h"

// A MIDI loop (a patch cable, a routing mistake, a JACK connection made twice)
// sends the host's own frames back. Such a copy comes back within the line's
// latency: two periods on JACK (2.7 ms at 64 frames, 10.7 ms at 256), under a
// millisecond on the virtual service, with single stalls of 100-200 ms on a
// loaded machine. Half a second covers the worst stall seen more than twice over
// and is still half a block's time-out. Real time, whatever the clock's scale.
constexpr int64_t kEchoWindowMs = 500;

// Remembers the frames the host sent lately and tells whether a message that
// reads as an answer is one of them coming back. A copy counts as an echo only
// within kEchoWindowMs of its frame, once per frame sent, and only while the line
// is seen to loop: the last host frame whose window has closed came back. A device
// that answers with a copy of the host's frame (it reads only a few bytes of its
// answer) is heard on a line that does not loop; nothing is remembered for good.
// Any thread; the lock is held for no send and no wait.
class EchoFilter {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A frame the host is about to send.
    void NoteSent(const uint8_t* b, uint32_t length, TimePoint now);
    // A message that would be an answer, which arrived at `now`: true when it is
    // a host frame coming back on a line seen to loop (or, `evenUnproven`, on any
    // line).
    bool IsEcho(const uint8_t* b, uint32_t length, TimePoint now, bool evenUnproven = false);
    // A message that is no answer: a device's request (answered whatever it is)
    // or a frame no device sends. A copy of a host frame within its window shows
    // that the line loops.
    void NoteRequest(const uint8_t* b, uint32_t length, TimePoint now);
    // Whether the line is seen to loop now.
    bool LineLoops(TimePoint now);

private:
    struct Sent {
        uint64_t fingerprint = 0;  // length (high half) and CRC-32 (low half)
        TimePoint at{};
        bool pending = false;  // sent, not yet come back, window not yet judged
    };
    static constexpr int kRemembered = 8;

    // Under m_lock: the pending frame this message copies, within its window; -1 for none.
    int FindCopy(const uint8_t* b, uint32_t length, TimePoint now);
    // Under m_lock: frames whose window closed without their echo.
    void JudgeClosedWindows(TimePoint now);
    void NoteEcho(int index);

    platform::Mutex m_lock;
    Sent m_sent[kRemembered];
    int m_next = 0;
    // Send times of the last frame that came back and of the last that did not.
    TimePoint m_lastEchoed{};
    TimePoint m_lastMissed{};
    bool m_everEchoed = false;
};
