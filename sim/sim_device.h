#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/exchange_check.h"

// A model of the device's update firmware: 1 MiB of NOR flash and the answers the
// device gives to every frame of the update protocol, with faults that tests
// inject as data. Flash is flash: an erase sets its range to 0xFF, a write only
// clears bits (it stores old & new), and BOOT, SUB and MAIN start out holding an
// older firmware, so that a write over unerased flash shows. It judges every
// host frame against the exchange it knows (ExchangeCheck). It knows nothing of
// the transport: what it sends goes through a Sender, what it receives comes in
// through OnHostMessage.
namespace sim {

constexpr uint32_t kFlashSize = 0x100000;
constexpr uint32_t kBootStart = 0x00000;
constexpr uint32_t kMainStart = 0x40000;
constexpr uint32_t kSubStart = 0x80000;
constexpr uint32_t kAreaSize = 0x40000;
constexpr uint32_t kVersionOffset = 0x3FFE0;
constexpr uint32_t kEraseUnit = 4096;
// How long the host lets the line go quiet after an erase's error answer.
constexpr int64_t kEraseQuietMs = 2000;

// Status bytes the device answers with.
constexpr int kStatusOk = 0x00;
constexpr int kStatusBadCrc = 0x01;
constexpr int kStatusBadFrame = 0x02;
constexpr int kStatusNotBegun = 0x03;
constexpr int kStatusNotInUpdateMode = 0x0B;

enum class FrameKind { IdentityRequest, Begin, Write, Erase, Read, End, HostAck, HostIdentityReply, Other };

// In the replies of a rule: a status value (0..255), or one of these.
constexpr int kNormalReply = -1;   // the answer the device would give anyway
constexpr int kCorruptCrc = -2;    // a read reply whose CRC field is wrong

// A fault: for frames of `kind` (and `address`, when not -1), the first `skip`
// matching frames pass untouched, then the next `times` get `replies` in place of
// the normal answer (empty: no answer at all), the first after `delayMs`, each
// further one `intervalMs` later. A dropped
// answer still carries the operation out; error statuses alone do not.
struct FaultRule {
    FrameKind kind = FrameKind::Other;
    int64_t address = -1;
    int skip = 0;
    int times = 1;
    std::vector<int> replies;
    int64_t delayMs = 0;
    bool vanish = false;      // the device disappears when this frame arrives
    int64_t intervalMs = 0;   // further replies come this much later each
    // The answers are held back and go out together with the device's next
    // answer, in one burst (a device or bus that batches its replies).
    bool holdUntilNext = false;
    // The first answer goes out as usual; the further ones are held back and go
    // out just before the device's next answer (a late duplicate that meets the
    // answer to the host's next frame).
    bool holdRepeatsUntilNext = false;
    // A copy of the (first) answer goes out once more, `copyDelayMs` after the
    // `copyAtRequest`-th host request after this one has arrived: an answer that
    // belongs to an earlier request, arriving while a later request waits. 0: none.
    int copyAtRequest = 0;
    int64_t copyDelayMs = 0;
};

struct SimConfig {
    int familyCode = 0x72;
    int modelCode = 7;
    bool inUpdateMode = true;
    int64_t replyDelayMs = 0;  // every answer comes this late
    bool echoHostFrames = false;  // every host message comes straight back (a MIDI loop)
    // Accepts a block with a copy of its write frame: the host reads only bytes 0, 1
    // and 4 of an acknowledgement, and those read as an OkReply.
    bool ackWritesWithCopy = false;
    // Each area holds an older firmware with this version field; a version whose
    // first byte is 0xFF leaves the area erased.
    std::string bootVersion = "1.00";
    std::string mainVersion = "1.00";
    std::string subVersion = "1.00";
    std::vector<FaultRule> rules;
    // Blocks at addresses in [slowFrom, slowTo) are answered slowDelayMs later
    // still: a device that is slow to program some part of its flash.
    uint32_t slowFrom = 0;
    uint32_t slowTo = 0;
    int64_t slowDelayMs = 0;
    // The update the device knows, row by row.
    std::vector<ExchangeRow> exchange = ReleaseExchange();
};

struct LoggedFrame {
    FrameKind kind;
    uint32_t address;  // write, erase, read
    uint32_t size;     // data count of a write, size of an erase, count of a read
    std::vector<uint8_t> bytes;
    // When the host sent it (where the transport tells; else when it arrived).
    std::chrono::steady_clock::time_point sentAt;
    // The host sent this request sooner after its previous, different request
    // than the device's answer to that one could reach it, an answer the device
    // gave within the host's time-out: the host did not wait for the answer
    // (stop-and-wait broken). Judged by when the host sent each request, so that
    // a transport that holds messages back is not taken for the host's fault.
    // Not flagged once the device has answered some request more than once.
    bool overlapped = false;
};

// How long the host waits for the answer to a request of this kind (ms); 0 for
// frames that get no answer.
int64_t HostTimeoutMs(FrameKind kind);

class SimDevice {
public:
    using Sender = std::function<void(std::vector<uint8_t> bytes, int64_t delayMs)>;
    using VanishHandler = std::function<void()>;

    explicit SimDevice(SimConfig config = {});

    void SetSender(Sender sender);
    void SetVanishHandler(VanishHandler handler);

    // One whole message from the host, sent at `sentAt` (where the transport
    // tells; else when it arrives). Thread-safe.
    void OnHostMessage(const uint8_t* bytes, size_t length);
    void OnHostMessage(const uint8_t* bytes, size_t length, std::chrono::steady_clock::time_point sentAt);

private:
    void OnHostMessage(const uint8_t* bytes, size_t length, std::chrono::steady_clock::time_point sentAt,
                       bool arrivalTime);

public:

    // The device's own requests of the host.
    void SendDeviceCommand(uint8_t command);
    void SendIdentityRequest(uint8_t deviceByte = 0x7F);
    void SendRaw(std::vector<uint8_t> bytes, int64_t delayMs = 0);

    void AddRule(const FaultRule& rule);
    std::vector<uint8_t> ReadFlash(uint32_t address, uint32_t size) const;
    void WriteFlash(uint32_t address, const std::vector<uint8_t>& bytes);
    std::vector<LoggedFrame> Log() const;
    // How many host messages have arrived so far (cheap: no copy of the log).
    size_t FrameCount() const;
    std::vector<LoggedFrame> LogOf(FrameKind kind) const;
    // Every message of the host that answered a request of the device.
    std::vector<std::vector<uint8_t>> HostAnswers() const;
    bool Vanished() const;
    // The requests whose `overlapped` flag is set.
    size_t OverlappedRequests() const;
    // The host frames that were outside the exchange (see ExchangeCheck).
    std::vector<std::string> ExchangeViolations() const;
    // The update the device knows from now on (the check starts afresh).
    void SetExchange(std::vector<ExchangeRow> rows);
    // The device is plugged in again without faults (the expected model, in its
    // update mode, no rules, no echo, nothing held back); its flash stays as it is.
    void ClearFaults();

    static std::vector<uint8_t> StatusReply(int status);
    static std::vector<uint8_t> OkReply();

private:
    struct Outgoing {
        std::vector<uint8_t> bytes;
        int64_t delayMs;
    };
    FrameKind Classify(const uint8_t* b, size_t n) const;
    // Carries the frame out as the device would and returns its answer (empty: none).
    std::vector<uint8_t> Answer(FrameKind kind, const uint8_t* b, size_t n, bool corruptCrc);
    std::vector<uint8_t> AnswerWrite(const uint8_t* b, size_t n);
    std::vector<uint8_t> AnswerErase(const uint8_t* b);
    std::vector<uint8_t> AnswerRead(const uint8_t* b, bool corruptCrc);
    std::vector<uint8_t> IdentityReply() const;
    std::vector<uint8_t> ReadReply(uint32_t address, uint32_t count, bool corruptCrc) const;
    void Emit(const std::vector<Outgoing>& out);
    // Answers of earlier requests whose copies go out during later requests (under m_mutex).
    void CopiesDue(std::vector<Outgoing>& out);
    // Stop-and-wait bookkeeping of the last request (under m_mutex).
    void NoteRequest(LoggedFrame& entry, const std::vector<Outgoing>& out, bool held,
                     std::chrono::steady_clock::time_point sentAt);

    struct LastRequest {
        // The device answered a request more than once: from then on the host may
        // take a surplus answer for its next request without fault of its own, so
        // overlaps are no longer flagged.
        bool deviceDuplicated = false;
        bool valid = false;
        std::vector<uint8_t> bytes;
        bool answeredInTime = false;  // an answer was scheduled within the host's time-out
        // The earliest the host can have that answer: the request's send plus
        // the device's delay. A host that sends again before then cannot have
        // waited for it; one that sends later may have given up on an answer
        // that a loaded transport held back, which is no fault of the host's.
        std::chrono::steady_clock::time_point answerAt;
    };

    mutable std::mutex m_mutex;
    SimConfig m_config;
    std::vector<uint8_t> m_flash;
    std::vector<LoggedFrame> m_log;
    std::vector<std::vector<uint8_t>> m_hostAnswers;
    bool m_begun = false;
    bool m_vanished = false;
    std::vector<Outgoing> m_held;
    struct PendingCopy {
        std::vector<uint8_t> bytes;
        int requestsLeft;
        int64_t delayMs;
    };
    std::vector<PendingCopy> m_copies;
    ExchangeCheck m_check;
    LastRequest m_last;
    Sender m_sender;
    VanishHandler m_vanishHandler;
};

}  // namespace sim
