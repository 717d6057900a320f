#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// What the device's firmware sees of the host: every host frame judged against
// the exchange the device knows, the frames of an update and of a version check
// in their order. A frame outside it is a violation:
//   - an operation starts with the identity request (sent again as often as the
//     host likes: a new press of a button looks the same), then either
//       the begin frame, [the read of the BOOT version field when rows lie in the
//       BOOT area], each row's frames (an erase row: its last 4096 bytes, then
//       the whole range; a write row: its 256-byte blocks in order), the end
//       frame once the last block is in;
//     or the reads of the BOOT, SUB and MAIN version fields, 4 bytes each;
//   - only a block goes out again, at once after itself, with the same bytes, at
//     most 32 times in all, at least 100 ms after its previous copy, and only
//     after a failure: a copy whose answer the host can have missed (sent again a
//     block time-out after it) or an error answer that reached the host after
//     the previous copy went out;
//   - an erase goes out again, at once after itself, with the same bytes, at most
//     7 times in all, only after an error answer that came after its previous
//     copy, and only once the line has been quiet for 2 s (no answer of the
//     device's reached the host in the 2 s before) or 30 s after that copy;
//   - a frame of the update (or the end frame) goes out only after a success for
//     the frame before it: not once the device's refusal of that frame has
//     reached the host while no success for it has, unless some other success
//     reached the host after that frame's last copy went out (a device that
//     duplicates its answers makes the host take one for the wrong frame, which
//     the host cannot see when it happens);
//   - an operation may end anywhere (a failure, the window closed): the next one
//     starts with the identity request, and nothing but its frames follows.
//   - the identity request may come at any time: a repeat of an unanswered one
//     and a new operation's after a close look the same to the device;
//   - the host answers only what the device asked: an acknowledgement (status 0)
//     of each command of the device's own, an identity reply to each identity
//     request of the device's.
// One violation is reported per operation: after it, nothing more is judged
// until the next identity request.
namespace sim {

// One row of the update, as the device knows its flash.
struct ExchangeRow {
    enum Kind { Erase, Write } kind;
    uint32_t address;
    uint32_t size;
};

// This release's update: MAIN erased and rewritten.
std::vector<ExchangeRow> ReleaseExchange();

class ExchangeCheck {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    enum class Kind { IdentityRequest, Begin, Write, Erase, Read, End, HostAnswer, Other };

    explicit ExchangeCheck(std::vector<ExchangeRow> rows = ReleaseExchange());

    // A host frame that the host sent at `sentAt`, or that arrived then
    // (`arrivalTime`: a transport that does not tell when the host sent it, whose
    // jitter of up to kArrivalJitterRealMs is allowed for).
    void OnHostFrame(Kind kind, uint32_t address, uint32_t size, const std::vector<uint8_t>& bytes,
                     TimePoint sentAt, bool arrivalTime = false);
    // An answer the device puts on the line, reaching the host at `due`.
    void OnAnswer(const std::vector<uint8_t>& bytes, TimePoint due);
    // The device's own answer to the host frame it was handed last (a success or
    // a refusal), reaching the host at `due`.
    void OnFrameAnswer(bool success, TimePoint due);
    // A request of the device's own (a command the host acknowledges, an
    // identity request) goes to the host.
    void OnDeviceRequest(const std::vector<uint8_t>& bytes);

    const std::vector<std::string>& Violations() const { return m_violations; }

    static constexpr int kMaxCopies = 32;
    static constexpr int kMaxEraseCopies = 7;
    static constexpr int64_t kEraseQuietMs = 2000;
    static constexpr int64_t kEraseTimeoutMs = 30000;
    static constexpr int64_t kResendPauseMs = 100;
    static constexpr int64_t kBlockTimeoutMs = 1000;
    // How much later than the device put it on the line an answer may reach the
    // host: at most this many real ms (a JACK cycle of 64 frames is 1.3 ms; a
    // loaded Wine hands a message from thread to thread in tens of ms), and never
    // more than a block's time-out of program time.
    static constexpr int64_t kTransportLatencyRealMs = 100;
    // How much two frames' arrival times may differ from their send times' gap
    // (real ms): JACK delivers in cycles of 1.3 ms, the device's reader wakes late.
    static constexpr int64_t kArrivalJitterRealMs = 10;

private:
    struct Expected {
        Kind kind;
        uint32_t address;
        uint32_t size;
        bool boot;  // of a row in the BOOT area, which the host passes over when BOOT is current
    };
    enum class Phase { Idle, Identified, Updating, Checking, Lost };

    void Violation(const std::string& what, Kind kind, uint32_t address, uint32_t size);
    // Matches an erase or a write against the next frame of the update.
    bool NextOfUpdate(Kind kind, uint32_t address, uint32_t size);
    bool ResendAllowed(TimePoint sentAt, bool arrivalTime, std::string* why) const;
    bool EraseResendAllowed(TimePoint sentAt, std::string* why) const;
    // Whether an error answer reached the host after the previous copy went out and before `sentAt`.
    bool ErrorAnswerSincePrevious(TimePoint sentAt) const;
    // When an answer put on the line at or after this can have reached the host after the previous copy went out.
    TimePoint SincePrevious() const;
    // Whether the previous frame was refused and no success can have stood for it by `sentAt`.
    bool OnlyRefusedBefore(TimePoint sentAt) const;

    std::vector<Expected> m_update;
    bool m_hasBootRows = false;
    Phase m_phase = Phase::Idle;
    size_t m_next = 0;          // the next frame of the update
    bool m_bootRead = false;
    bool m_bootFrameSeen = false;
    int m_versionReads = 0;     // of a version check
    Kind m_previousKind = Kind::Other;
    std::vector<uint8_t> m_previous;
    TimePoint m_previousSentAt{};
    int m_copies = 0;           // of the previous frame
    uint64_t m_frameNumber = 0;
    std::vector<TimePoint> m_errorAnswersDue;  // recent error answers, oldest first
    std::vector<TimePoint> m_answersDue;       // recent answers of every kind, oldest first
    std::vector<TimePoint> m_successesDue;     // recent answers but errors, oldest first
    // The device's own answers to the previous frame, over all its copies: the
    // earliest success and the earliest refusal to reach the host.
    TimePoint m_previousSuccessDue = TimePoint::max();
    TimePoint m_previousRefusalDue = TimePoint::max();
    // The device's own requests not answered yet.
    int m_acksOwed = 0;
    int m_identityRepliesOwed = 0;
    // Judges the host's answer `bytes`; false (and `why`) when the device asked for none such.
    bool HostAnswerAllowed(const std::vector<uint8_t>& bytes, std::string* why);

    std::vector<std::string> m_violations;
};

}  // namespace sim
