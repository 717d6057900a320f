/*
 * Plays the device end of the update protocol in memory. A host message enters through
 * OnHostMessage, is classified by its bytes, shown to the exchange check, matched against the
 * fault rules and carried out on the flash vector, and its answers then leave through Emit with a
 * delay attached. The check, the log, the held answers and the flash share one non-recursive
 * mutex, which is released before the sender or the vanish handler runs. Write and Erase are
 * refused until a Begin has been accepted, and End closes that state again; Read does not depend
 * on it.
 */
#include "sim/sim_device.h"

#include <algorithm>

#include "platform/clock.h"
#include "protocol/crc32.h"
#include "protocol/frames.h"
#include "protocol/seven_bit.h"

namespace sim {

namespace {
// Looks at the bytes between the first and the last. Writing the bound as i + 1 < n keeps n = 0
// from wrapping, which n - 1 would do.
bool AllDataBytes(const uint8_t* b, size_t n) {
    for (size_t i = 1; i + 1 < n; ++i) {
        if (b[i] >= 0x80) return false;
    }
    return true;
}

// Tells a refusal by its shape: seven bytes, a status frame, a status other than OK. OkReply has
// six bytes with 0x02 at index 4, so it counts as a success.
bool IsRefusal(const std::vector<uint8_t>& b) { return b.size() == 7 && b[4] == 0x00 && b[5] != kStatusOk; }

// The first comparison guards the subtraction, so nothing can wrap however large the arguments
// are. The end is inclusive: address 0xFF000 with size 0x1000 fits exactly.
bool InFlash(uint64_t address, uint64_t size) { return address <= kFlashSize && size <= kFlashSize - address; }

// An older firmware in one area: bytes of its own (xorshift32 from `seed`), about
// half of whose bits differ from any image, and its version field.
void PutOldFirmware(std::vector<uint8_t>& flash, uint32_t areaStart, uint32_t seed, const std::string& version) {
    // The constructor has already filled the flash with 0xFF, so returning here leaves the area in
    // its erased state.
    if (!version.empty() && static_cast<uint8_t>(version[0]) == 0xFF) return;  // erased
    // The seed must not be zero: xorshift maps zero to zero, and the area would be filled with
    // 0x00.
    uint32_t x = seed;
    for (uint32_t i = 0; i < kAreaSize; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        flash[areaStart + i] = static_cast<uint8_t>(x >> 24);
    }
    // The version field is four bytes, written last so that it replaces the pattern there. A
    // shorter version is padded with 0xFF and a longer one is cut: "1.0" ends in 0xFF, "1.00"
    // fills the field.
    for (size_t i = 0; i < 4; ++i)
        flash[areaStart + kVersionOffset + i] = i < version.size() ? static_cast<uint8_t>(version[i]) : 0xFF;
}

// Translates to the check's own kinds. The two sorts of host answer fall together there, while
// Classify keeps them apart for the log.
ExchangeCheck::Kind CheckKind(FrameKind kind) {
    switch (kind) {
        case FrameKind::IdentityRequest: return ExchangeCheck::Kind::IdentityRequest;
        case FrameKind::Begin: return ExchangeCheck::Kind::Begin;
        case FrameKind::Write: return ExchangeCheck::Kind::Write;
        case FrameKind::Erase: return ExchangeCheck::Kind::Erase;
        case FrameKind::Read: return ExchangeCheck::Kind::Read;
        case FrameKind::End: return ExchangeCheck::Kind::End;
        case FrameKind::HostAck:
        case FrameKind::HostIdentityReply: return ExchangeCheck::Kind::HostAnswer;
        default: return ExchangeCheck::Kind::Other;
    }
}
}  // namespace

// End falls under the default. With a time-out of 0, NoteRequest can't count an answer to it as in
// time, so the frame after an End is not flagged as overlapping it.
int64_t HostTimeoutMs(FrameKind kind) {
    switch (kind) {
        case FrameKind::IdentityRequest: return 10000;
        case FrameKind::Write: return 1000;
        case FrameKind::Begin:
        case FrameKind::Erase:
        case FrameKind::Read: return 30000;
        default: return 0;
    }
}

// The check is built from m_config and not from the parameter, which has been moved from by then.
// This relies on m_config being declared before m_check in the class.
SimDevice::SimDevice(SimConfig config)
    : m_config(std::move(config)), m_flash(kFlashSize, 0xFF), m_check(m_config.exchange) {
    // Three different seeds give the areas different contents. The flash above the third area,
    // from 0xC0000 up, stays erased.
    PutOldFirmware(m_flash, kBootStart, 0x2545F491u, m_config.bootVersion);
    PutOldFirmware(m_flash, kMainStart, 0x9E3779B9u, m_config.mainVersion);
    PutOldFirmware(m_flash, kSubStart, 0x6C8E9CF5u, m_config.subVersion);
}

void SimDevice::SetSender(Sender sender) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sender = std::move(sender);
}

void SimDevice::SetVanishHandler(VanishHandler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vanishHandler = std::move(handler);
}

void SimDevice::AddRule(const FaultRule& rule) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.rules.push_back(rule);
}

std::vector<uint8_t> SimDevice::StatusReply(int status) {
    return {0xF0, 0x52, 0x00, 0x00, 0x00, static_cast<uint8_t>(status), 0xF7};
}

std::vector<uint8_t> SimDevice::OkReply() { return {0xF0, 0x52, 0x00, 0x00, 0x02, 0xF7}; }

// Family and model code take two bytes each, at offsets 6 and 8, in the 14-bit form, so both stay
// below 0x80 per byte as SysEx data requires.
std::vector<uint8_t> SimDevice::IdentityReply() const {
    std::vector<uint8_t> reply = {0xF0, 0x7E, 0x00, 0x06, 0x02, 0x52, 0, 0, 0, 0, '1', '0', '0', '0', 0xF7};
    Encode14(m_config.familyCode, &reply[6]);
    Encode14(m_config.modelCode, &reply[8]);
    return reply;
}

// Sorts by framing and length, not by whether the contents make sense. A frame that ends up as
// Other is still logged and checked, but gets no answer and meets no fault rule.
FrameKind SimDevice::Classify(const uint8_t* b, size_t n) const {
    // The length test comes first because the tests after it read up to b[4] and b[n - 1].
    if (n < 6 || b[0] != 0xF0 || b[n - 1] != 0xF7 || !AllDataBytes(b, n)) return FrameKind::Other;
    if (b[1] == 0x7E && b[3] == 0x06) {
        if (b[4] == 0x01 && n == 6) return FrameKind::IdentityRequest;
        if (b[4] == 0x02) return FrameKind::HostIdentityReply;
        return FrameKind::Other;
    }
    if (b[1] != 0x52 || b[2] != 0x00) return FrameKind::Other;
    switch (b[4]) {
        case frames::kCmdStatus: return n == 7 ? FrameKind::HostAck : FrameKind::Other;
        case frames::kCmdBegin: return n == 6 ? FrameKind::Begin : FrameKind::Other;
        case frames::kCmdEnd: return n == 6 ? FrameKind::End : FrameKind::Other;
        // 18 bytes is a write with no data. Whether the length fits the count is left to
        // AnswerWrite, so a mismatch is answered with a bad-frame status instead of silence.
        case frames::kCmdWrite: return n >= 18 ? FrameKind::Write : FrameKind::Other;
        case frames::kCmdErase: return n == 16 ? FrameKind::Erase : FrameKind::Other;
        case frames::kCmdRead: return (n == 17 && b[5] == frames::kReadSubCommand) ? FrameKind::Read : FrameKind::Other;
        default: return FrameKind::Other;
    }
}

// Without a send time from the transport, the arrival time stands in, and the flag tells the check
// so.
void SimDevice::OnHostMessage(const uint8_t* b, size_t n) { OnHostMessage(b, n, platform::Clock::Now(), true); }

void SimDevice::OnHostMessage(const uint8_t* b, size_t n, std::chrono::steady_clock::time_point sentAt) {
    OnHostMessage(b, n, sentAt, false);
}

void SimDevice::OnHostMessage(const uint8_t* b, size_t n, std::chrono::steady_clock::time_point sentAt,
                              bool arrivalTime) {
    std::vector<Outgoing> out;
    // Filled under the lock but called after it is released.
    VanishHandler vanish;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Once vanished, the device drops messages before they reach the log or the check, until
        // ClearFaults.
        if (m_vanished || n == 0) return;
        if (m_config.echoHostFrames) {
            out.push_back({std::vector<uint8_t>(b, b + n), 0});
            // A request of the host's that comes back reads as the device's own
            // until the host has seen the line loop: it may answer it.
            m_check.OnDeviceRequest(out.back().bytes);
        }
        const FrameKind kind = Classify(b, n);
        LoggedFrame entry{kind, 0, 0, std::vector<uint8_t>(b, b + n), sentAt};
        // The fixed offsets are within the frame because Classify has checked the lengths. A
        // write's count is a 14-bit field, while an erase's size is a 35-bit one; a read's fields
        // sit one byte later, behind its sub-command.
        if (kind == FrameKind::Write || kind == FrameKind::Erase) {
            entry.address = Decode35(b + 5);
            entry.size = kind == FrameKind::Write ? static_cast<uint32_t>(Decode14(b + 10)) : Decode35(b + 10);
        } else if (kind == FrameKind::Read) {
            entry.address = Decode35(b + 6);
            entry.size = Decode35(b + 11);
        }
        if (kind == FrameKind::HostAck || kind == FrameKind::HostIdentityReply) m_hostAnswers.push_back(entry.bytes);
        const bool request = kind != FrameKind::HostAck && kind != FrameKind::HostIdentityReply &&
                             kind != FrameKind::Other;
        // The check has to see the frame before its outcome and answers are reported further down.
        m_check.OnHostFrame(CheckKind(kind), entry.address, entry.size, entry.bytes, sentAt, arrivalTime);
        // Runs before this request's own rule can add a copy, so the count starts with the
        // following request: copyAtRequest = 1 sends the copy during the next one.
        if (request) CopiesDue(out);

        FaultRule* rule = nullptr;
        // The first rule that matches and has uses left decides, so the order of the rules
        // matters. A rule still skipping also ends the search, and the request gets its normal
        // answer. With skip = 2 and times = 1, matching requests one and two pass, the third is
        // faulted, and later ones find the rule spent.
        for (auto& r : m_config.rules) {
            if (!request) break;
            if (r.kind != kind || r.times <= 0) continue;
            if (r.address >= 0 && static_cast<uint32_t>(r.address) != entry.address) continue;
            if (r.skip > 0) {
                --r.skip;
                break;
            }
            rule = &r;
            break;
        }
        // The range is half open, so the default of 0 to 0 slows nothing.
        const bool slow = kind == FrameKind::Write && entry.address >= m_config.slowFrom && entry.address < m_config.slowTo;
        // The delays add up: a reply delay of 10, a slow block of 500 and a rule of 200 give 710
        // ms.
        const int64_t delay =
            m_config.replyDelayMs + (slow ? m_config.slowDelayMs : 0) + (rule != nullptr ? rule->delayMs : 0);
        bool doneUnanswered = false;  // carried out, but the answer is lost
        std::vector<Outgoing> answers;
        std::vector<Outgoing> holdLater;  // held back from the next answer on
        bool held = false;
        if (!request) {
            // not a request: no answer
        } else if (rule == nullptr) {
            auto answer = Answer(kind, b, n, false);
            if (!answer.empty()) answers.push_back({std::move(answer), delay});
        } else if (rule->vanish) {
            // The request is not carried out, though it is still logged. The handler is copied
            // here because the call itself has to wait until the lock is gone.
            m_vanished = true;
            vanish = m_vanishHandler;
        } else {
            --rule->times;
            if (rule->replies.empty()) {
                (void)Answer(kind, b, n, false);  // done, but the answer is lost
                doneUnanswered = true;
            }
            int64_t at = delay;
            // Each normal or corrupt entry carries the operation out again, which changes nothing
            // further: the same write or erase twice leaves the same flash. A plain status entry
            // does not touch it. Replies {1, -1} with delayMs 50 and intervalMs 100 give a CRC
            // error at 50 ms and the real answer at 150 ms.
            for (int reply : rule->replies) {
                if (reply == kNormalReply || reply == kCorruptCrc) {
                    auto answer = Answer(kind, b, n, reply == kCorruptCrc);
                    if (!answer.empty()) answers.push_back({std::move(answer), at});
                } else {
                    answers.push_back({StatusReply(reply), at});
                }
                at += rule->intervalMs;
            }
            // Held answers lose their own delays; they later take that of the answer they go out
            // with.
            if (rule->holdUntilNext) {
                held = true;
                for (auto& a : answers) m_held.push_back(std::move(a));
                answers.clear();
            } else if (rule->holdRepeatsUntilNext && answers.size() > 1) {
                holdLater.assign(std::make_move_iterator(answers.begin() + 1), std::make_move_iterator(answers.end()));
                answers.resize(1);
            }
            if (rule->copyAtRequest > 0 && !answers.empty()) {
                m_copies.push_back({answers.front().bytes, rule->copyAtRequest, rule->copyDelayMs});
                m_last.deviceDuplicated = true;  // a surplus answer is on its way
            }
        }
        // Has to come before the entry is moved into the log, since it may set the entry's
        // overlapped flag.
        if (request) NoteRequest(entry, answers, held, sentAt);
        if (request && !held) {
            // What the device itself made of this frame, for the check: a frame
            // carried out whose answer is lost is a success all the same.
            const auto at = platform::Clock::Now();
            if (doneUnanswered) m_check.OnFrameAnswer(true, at);
            for (const Outgoing& a : answers) m_check.OnFrameAnswer(!IsRefusal(a.bytes), at + platform::Clock::Real(a.delayMs));
        }
        // NoteRequest saw just the one answer left in the list, so the held repeats have to be
        // marked here.
        if (!holdLater.empty()) m_last.deviceDuplicated = true;  // a surplus answer is on its way
        // A request without an answer, such as End, does not release what is held; it waits for
        // one that has an answer.
        if (!answers.empty() && !m_held.empty()) {
            // What was held back goes out first, in one burst with this answer.
            for (auto& h : m_held) out.push_back({std::move(h.bytes), answers.front().delayMs});
            m_held.clear();
        }
        // Added after the flush above, or this request's repeats would go out in the same burst as
        // its first answer.
        for (auto& h : holdLater) m_held.push_back(std::move(h));
        for (auto& a : answers) out.push_back(std::move(a));
        m_log.push_back(std::move(entry));
        const auto now = platform::Clock::Now();
        // The host's own frame coming back on a looping line is no answer of the device's.
        const size_t firstAnswer = m_config.echoHostFrames ? 1 : 0;
        for (size_t i = firstAnswer; i < out.size(); ++i)
            m_check.OnAnswer(out[i].bytes, now + platform::Clock::Real(out[i].delayMs));
    }
    // Both calls need the lock released: Emit takes the same mutex itself, and a handler that
    // called back into the device would deadlock.
    if (vanish) vanish();
    Emit(out);
}

// Counts one request against each pending copy and sends those that reach zero. The caller holds
// m_mutex.
void SimDevice::CopiesDue(std::vector<Outgoing>& out) {
    for (auto it = m_copies.begin(); it != m_copies.end();) {
        if (--it->requestsLeft > 0) {
            ++it;
            continue;
        }
        out.push_back({std::move(it->bytes), it->delayMs});
        it = m_copies.erase(it);
    }
}

void SimDevice::NoteRequest(LoggedFrame& entry, const std::vector<Outgoing>& answers, bool held,
                            std::chrono::steady_clock::time_point sentAt) {
    // Compares with the request before this one, so it must run before m_last is overwritten
    // below. An identical frame is taken for a resend and not flagged.
    if (m_last.valid && !m_last.deviceDuplicated && m_last.answeredInTime && sentAt < m_last.answerAt &&
        entry.bytes != m_last.bytes)
        entry.overlapped = true;
    // Answers to an erase after its error answer are the device's way: the host
    // lets them come while it waits for the line to be quiet (2 s) before it
    // sends the erase again. One that comes later than that after the answer
    // before it, more than one answer that is no error, or a second answer to
    // any other request, is one more than the host counts on.
    const auto successes = std::count_if(answers.begin(), answers.end(), [](const Outgoing& o) { return !IsRefusal(o.bytes); });
    // The limit is 2000 - 100 = 1900 ms between neighbouring answers; a gap of 1900 counts as
    // late, 1899 does not.
    bool lateAfterError = false;
    for (size_t i = 1; i < answers.size(); ++i)
        lateAfterError = lateAfterError || answers[i].delayMs - answers[i - 1].delayMs >= kEraseQuietMs - 100;
    // An erase answered by an error and then by OK 500 ms later passes; the same pair for a write
    // sets the flag. Nothing here resets it, so it lasts until ClearFaults.
    if (successes > 1 || (entry.kind != FrameKind::Erase && answers.size() > 1) || lateAfterError)
        m_last.deviceDuplicated = true;
    const int64_t timeout = HostTimeoutMs(entry.kind);
    m_last.valid = true;
    m_last.bytes = entry.bytes;
    // Strictly below the time-out: a write answered at 999 ms is in time, at 1000 ms it is not.
    // For held or lost answers this is false, which keeps answerAt from being used.
    m_last.answeredInTime = !held && !answers.empty() && answers.front().delayMs < timeout;
    m_last.answerAt = sentAt + (answers.empty() ? std::chrono::nanoseconds(0)
                                             : platform::Clock::Real(answers.front().delayMs));
}

// corruptCrc affects Read alone; other kinds answer as usual.
std::vector<uint8_t> SimDevice::Answer(FrameKind kind, const uint8_t* b, size_t n, bool corruptCrc) {
    switch (kind) {
        case FrameKind::IdentityRequest: return IdentityReply();
        case FrameKind::Begin:
            if (!m_config.inUpdateMode) return StatusReply(kStatusNotInUpdateMode);
            m_begun = true;
            return StatusReply(kStatusOk);
        case FrameKind::End: m_begun = false; return {};
        case FrameKind::Write: return AnswerWrite(b, n);
        case FrameKind::Erase: return AnswerErase(b);
        case FrameKind::Read: return AnswerRead(b, corruptCrc);
        default: return {};
    }
}

std::vector<uint8_t> SimDevice::AnswerWrite(const uint8_t* b, size_t n) {
    if (!m_begun) return StatusReply(kStatusNotBegun);
    const uint32_t address = Decode35(b + 5);
    const int count = Decode14(b + 10);
    const int packed = PackedLength(count);
    // The length is 12 bytes before the data, the packed data, 5 for the CRC and the closing 0xF7,
    // so 18 + packed. Checking it before unpacking keeps the reads below inside the frame.
    if (n != static_cast<size_t>(18 + packed) || !InFlash(address, static_cast<uint64_t>(count)))
        return StatusReply(kStatusBadFrame);
    // The buffer has 7 bytes of room beyond count; the CRC and the programming loop stop at count.
    std::vector<uint8_t> data(static_cast<size_t>(count) + 7);
    Unpack7(data.data(), b + 12, packed);
    // The CRC covers the unpacked data and is tested before programming, so a refused block leaves
    // the flash unchanged.
    if (Crc32(data.data(), static_cast<unsigned>(count)) != Decode35(b + 12 + packed)) return StatusReply(kStatusBadCrc);
    // Programming flash can only clear bits; writing over unerased flash shows up.
    for (int i = 0; i < count; ++i) m_flash[address + i] &= data[i];
    if (m_config.ackWritesWithCopy) return std::vector<uint8_t>(b, b + n);
    return OkReply();
}

std::vector<uint8_t> SimDevice::AnswerErase(const uint8_t* b) {
    if (!m_begun) return StatusReply(kStatusNotBegun);
    const uint32_t address = Decode35(b + 5);
    const uint32_t size = Decode35(b + 10);
    // Start and size must be whole 4096-byte units: 0x1000 bytes at 0x40000 are erased, 0x1800
    // bytes are refused. A size of zero is refused as well.
    if (size == 0 || address % kEraseUnit != 0 || size % kEraseUnit != 0 || !InFlash(address, size))
        return StatusReply(kStatusBadFrame);
    std::fill(m_flash.begin() + address, m_flash.begin() + address + size, 0xFF);
    return StatusReply(kStatusOk);
}

// Does not ask for a Begin, so the flash can be read before one and after End.
std::vector<uint8_t> SimDevice::AnswerRead(const uint8_t* b, bool corruptCrc) {
    const uint32_t address = Decode35(b + 6);
    const uint32_t count = Decode35(b + 11);
    if (count > static_cast<uint32_t>(frames::kMaxWriteCount) || !InFlash(address, count))
        return StatusReply(kStatusBadFrame);
    return ReadReply(address, count, corruptCrc);
}

std::vector<uint8_t> SimDevice::ReadReply(uint32_t address, uint32_t count, bool corruptCrc) const {
    const int d = static_cast<int>(count);
    const int w = PackedLength(d);
    // 11 bytes before the data, w packed bytes, 5 of CRC and the closing 0xF7 make 17 + w, which
    // puts the last byte at index 16 + w.
    std::vector<uint8_t> reply(static_cast<size_t>(17 + w));
    reply[0] = 0xF0;
    reply[1] = 0x52;
    reply[2] = 0x00;
    reply[3] = 0x00;
    reply[4] = frames::kCmdRead;
    reply[5] = frames::kReadReplyMarker;
    reply[6] = frames::kReadSubCommand;
    reply[7] = 0x00;
    reply[8] = 0x00;
    Encode14(d, &reply[9]);
    Pack7(&reply[11], &m_flash[address], d);
    uint32_t crc = Crc32(&m_flash[address], count);
    // Flipping one bit of the CRC leaves the data itself correct, so the mismatch shows in the
    // checksum alone.
    if (corruptCrc) crc ^= 0x1;
    Encode35(crc, &reply[11 + w]);
    reply[16 + w] = 0xF7;
    return reply;
}

// Copies the sender under the lock and calls it outside, so a sender that delivers at once and
// brings the host's next message back in does not deadlock. Without a sender the messages are
// dropped.
void SimDevice::Emit(const std::vector<Outgoing>& out) {
    Sender sender;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sender = m_sender;
    }
    if (!sender) return;
    for (const auto& o : out) sender(o.bytes, o.delayMs);
}

void SimDevice::SendDeviceCommand(uint8_t command) {
    SendRaw({0xF0, 0x52, 0x00, 0x00, command, 0xF7});
}

void SimDevice::SendIdentityRequest(uint8_t deviceByte) { SendRaw({0xF0, 0x7E, deviceByte, 0x06, 0x01, 0xF7}); }

void SimDevice::SendRaw(std::vector<uint8_t> bytes, int64_t delayMs) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The check learns of the request before it is sent, because the host's answer may arrive
        // while the sender is still running.
        m_check.OnDeviceRequest(bytes);
    }
    std::vector<Outgoing> out{{std::move(bytes), delayMs}};
    Emit(out);
}

// Returns an empty vector for a range that leaves the flash, not a shortened one.
std::vector<uint8_t> SimDevice::ReadFlash(uint32_t address, uint32_t size) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!InFlash(address, size)) return {};
    return std::vector<uint8_t>(m_flash.begin() + address, m_flash.begin() + address + size);
}

// Replaces the bytes outright, so unlike a write frame it can set bits without an erase. A range
// that does not fit changes nothing.
void SimDevice::WriteFlash(uint32_t address, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!InFlash(address, bytes.size())) return;
    std::copy(bytes.begin(), bytes.end(), m_flash.begin() + address);
}

// Returns a copy, so the caller can go through it while further messages arrive.
std::vector<LoggedFrame> SimDevice::Log() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
}

size_t SimDevice::FrameCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_log.size();
}

std::vector<LoggedFrame> SimDevice::LogOf(FrameKind kind) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<LoggedFrame> result;
    for (const auto& f : m_log) {
        if (f.kind == kind) result.push_back(f);
    }
    return result;
}

std::vector<std::vector<uint8_t>> SimDevice::HostAnswers() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hostAnswers;
}

bool SimDevice::Vanished() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_vanished;
}

size_t SimDevice::OverlappedRequests() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    size_t count = 0;
    for (const auto& f : m_log) count += f.overlapped ? 1 : 0;
    return count;
}

std::vector<std::string> SimDevice::ExchangeViolations() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_check.Violations();
}

void SimDevice::SetExchange(std::vector<ExchangeRow> rows) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied first and moved on the next line; the other way round, m_config would keep an emptied
    // list. The new check object drops the violations recorded so far.
    m_config.exchange = rows;
    m_check = ExchangeCheck(std::move(rows));
}

// Beyond the flash, the log, the host's answers, the check, the slow range and ackWritesWithCopy
// also keep their state.
void SimDevice::ClearFaults() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_config.rules.clear();
    m_config.echoHostFrames = false;
    m_config.replyDelayMs = 0;
    m_config.familyCode = SimConfig{}.familyCode;
    m_config.modelCode = SimConfig{}.modelCode;
    m_config.inUpdateMode = true;
    m_held.clear();
    m_copies.clear();
    m_vanished = false;
    // Also clears deviceDuplicated, so overlaps can be flagged again.
    m_last = {};
}

}  // namespace sim
