#include "sim/exchange_check.h"

#include <algorithm>
#include <cstdio>

#include "platform/clock.h"

namespace sim {

namespace {
constexpr uint32_t kBlock = 256;
constexpr uint32_t kEraseTail = 4096;
constexpr uint32_t kBootVersion = 0x3FFE0;
constexpr uint32_t kVersionFields[3] = {0x3FFE0, 0xBFFE0, 0x7FFE0};  // BOOT, SUB, MAIN

double ProgramMs(ExchangeCheck::TimePoint from, ExchangeCheck::TimePoint to) {
    return std::chrono::duration<double, std::milli>(to - from).count() / platform::Clock::Scale();
}

const char* Name(ExchangeCheck::Kind kind) {
    switch (kind) {
        case ExchangeCheck::Kind::IdentityRequest: return "identity request";
        case ExchangeCheck::Kind::Begin: return "begin frame";
        case ExchangeCheck::Kind::Write: return "write frame";
        case ExchangeCheck::Kind::Erase: return "erase frame";
        case ExchangeCheck::Kind::Read: return "read frame";
        case ExchangeCheck::Kind::End: return "end frame";
        case ExchangeCheck::Kind::HostAnswer: return "host answer";
        default: return "unknown frame";
    }
}

bool IsErrorAnswer(const std::vector<uint8_t>& b) {
    return b.size() == 7 && b[0] == 0xF0 && b[1] == 0x52 && b[4] == 0x00 && b[5] != 0x00;
}
}  // namespace

std::vector<ExchangeRow> ReleaseExchange() {
    return {{ExchangeRow::Erase, 0x40000, 0x40000}, {ExchangeRow::Write, 0x40000, 0x40000}};
}

ExchangeCheck::ExchangeCheck(std::vector<ExchangeRow> rows) {
    for (const ExchangeRow& row : rows) {
        const bool boot = row.address == 0;
        m_hasBootRows = m_hasBootRows || boot;
        if (row.kind == ExchangeRow::Erase) {
            m_update.push_back({Kind::Erase, row.address + row.size - kEraseTail, kEraseTail, boot});
            m_update.push_back({Kind::Erase, row.address, row.size, boot});
        } else {
            for (uint32_t at = 0; at < row.size; at += kBlock)
                m_update.push_back({Kind::Write, row.address + at, std::min(kBlock, row.size - at), boot});
        }
    }
}

void ExchangeCheck::Violation(const std::string& what, Kind kind, uint32_t address, uint32_t size) {
    char line[200];
    std::snprintf(line, sizeof line, "host frame %llu, %s at 0x%X, %u bytes: ",
                  static_cast<unsigned long long>(m_frameNumber), Name(kind), address, size);
    m_violations.push_back(line + what);
    m_phase = Phase::Lost;
}

void ExchangeCheck::OnAnswer(const std::vector<uint8_t>& bytes, TimePoint due) {
    m_answersDue.push_back(due);
    if (m_answersDue.size() > 256) m_answersDue.erase(m_answersDue.begin());
    if (!IsErrorAnswer(bytes)) {
        m_successesDue.push_back(due);
        if (m_successesDue.size() > 256) m_successesDue.erase(m_successesDue.begin());
        return;
    }
    m_errorAnswersDue.push_back(due);
    // Only those of the last few seconds can excuse a resend.
    if (m_errorAnswersDue.size() > 256) m_errorAnswersDue.erase(m_errorAnswersDue.begin());
}

bool ExchangeCheck::ResendAllowed(TimePoint sentAt, bool arrivalTime, std::string* why) const {
    const double gap = ProgramMs(m_previousSentAt, sentAt);
    const double jitter = arrivalTime ? kArrivalJitterRealMs / platform::Clock::Scale() : 0.0;
    if (gap + jitter < kResendPauseMs) {
        *why = "sent again " + std::to_string(static_cast<int>(gap)) + " ms after its previous copy, without the pause";
        return false;
    }
    // The host waited its whole time-out: the answer may have reached it too late.
    if (gap >= kBlockTimeoutMs) return true;
    // An error answer that the host can have taken for this block's: it reached the
    // host after the previous copy went out and before this one.
    if (ErrorAnswerSincePrevious(sentAt)) return true;
    *why = "sent again " + std::to_string(static_cast<int>(gap)) +
           " ms after its previous copy, which the device had accepted, with no error answer on the line";
    return false;
}

bool ExchangeCheck::OnlyRefusedBefore(TimePoint sentAt) const {
    if (m_previousRefusalDue > sentAt || m_previousSuccessDue <= sentAt) return false;
    const TimePoint from = SincePrevious();
    for (const TimePoint due : m_successesDue) {
        if (due >= from && due <= sentAt) return false;
    }
    return true;
}

void ExchangeCheck::OnFrameAnswer(bool success, TimePoint due) {
    TimePoint& first = success ? m_previousSuccessDue : m_previousRefusalDue;
    first = std::min(first, due);
}

void ExchangeCheck::OnDeviceRequest(const std::vector<uint8_t>& b) {
    if (b.size() != 6 || b[0] != 0xF0 || b[5] != 0xF7) return;
    if (b[1] == 0x7E && b[3] == 0x06 && b[4] == 0x01) ++m_identityRepliesOwed;
    if (b[1] == 0x52 && b[2] == 0x00 && (b[4] == 0x01 || b[4] == 0x04 || b[4] == 0x05)) ++m_acksOwed;
}

bool ExchangeCheck::HostAnswerAllowed(const std::vector<uint8_t>& b, std::string* why) {
    if (b.size() > 1 && b[1] == 0x7E) {
        if (m_identityRepliesOwed == 0) {
            *why = "an identity reply to no identity request of the device's";
            return false;
        }
        --m_identityRepliesOwed;
        return true;
    }
    if (b.size() != 7 || b[5] != 0x00) {
        *why = "an acknowledgement with a status other than 0";
        return false;
    }
    if (m_acksOwed == 0) {
        *why = "an acknowledgement of no command of the device's";
        return false;
    }
    --m_acksOwed;
    return true;
}


ExchangeCheck::TimePoint ExchangeCheck::SincePrevious() const {
    // One put on the line just before the previous copy went out may reach the
    // host after it: a transport's latency.
    const auto latency = std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(kTransportLatencyRealMs),
                                                            platform::Clock::Real(kBlockTimeoutMs));
    return m_previousSentAt - latency;
}

bool ExchangeCheck::ErrorAnswerSincePrevious(TimePoint sentAt) const {
    const TimePoint from = SincePrevious();
    for (const TimePoint due : m_errorAnswersDue) {
        if (due >= from && due <= sentAt) return true;
    }
    return false;
}

bool ExchangeCheck::EraseResendAllowed(TimePoint sentAt, std::string* why) const {
    const double gap = ProgramMs(m_previousSentAt, sentAt);
    if (!ErrorAnswerSincePrevious(sentAt)) {
        *why = "erase sent again " + std::to_string(static_cast<int>(gap)) +
               " ms after its previous copy, with no error answer since that copy";
        return false;
    }
    if (gap >= kEraseTimeoutMs) return true;
    double quiet = gap;
    for (const TimePoint due : m_answersDue) {
        if (due <= sentAt) quiet = std::min(quiet, ProgramMs(due, sentAt));
    }
    if (quiet < kEraseQuietMs) {
        *why = "erase sent again " + std::to_string(static_cast<int>(quiet)) +
               " ms after the device's last answer, before the line had been quiet";
        return false;
    }
    return true;
}

bool ExchangeCheck::NextOfUpdate(Kind kind, uint32_t address, uint32_t size) {
    auto matches = [&](const Expected& e) { return e.kind == kind && e.address == address && e.size == size; };
    if (m_next < m_update.size() && matches(m_update[m_next])) {
        m_bootFrameSeen = m_bootFrameSeen || m_update[m_next].boot;
        ++m_next;
        return true;
    }
    // Rows in the BOOT area are passed over, all of them, when the device's BOOT is current.
    size_t skip = m_next;
    if (!m_bootFrameSeen) {
        while (skip < m_update.size() && m_update[skip].boot) ++skip;
    }
    if (skip != m_next && skip < m_update.size() && matches(m_update[skip])) {
        m_next = skip + 1;
        return true;
    }
    return false;
}

void ExchangeCheck::OnHostFrame(Kind kind, uint32_t address, uint32_t size, const std::vector<uint8_t>& bytes,
                                TimePoint sentAt, bool arrivalTime) {
    ++m_frameNumber;
    if (kind == Kind::HostAnswer) {
        std::string why;
        // Judged whatever the phase: an answer the device never asked for is odd anywhere.
        if (!HostAnswerAllowed(bytes, &why)) Violation(why, kind, address, size);
        return;
    }
    const bool repeat = bytes == m_previous;
    // The host went on, past the frame before, with only a refusal of it on the line.
    const bool afterRefusal = !repeat && OnlyRefusedBefore(sentAt);
    auto remember = [&] {
        if (!repeat) m_previousSuccessDue = m_previousRefusalDue = TimePoint::max();
        m_copies = repeat ? m_copies + 1 : 1;
        m_previous = bytes;
        m_previousKind = kind;
        m_previousSentAt = sentAt;
    };
    if (kind == Kind::IdentityRequest) {
        // The start of an operation, or its identity request again.
        m_phase = Phase::Identified;
        m_next = 0;
        m_bootRead = m_bootFrameSeen = false;
        m_versionReads = 0;
        remember();
        return;
    }
    if (m_phase == Phase::Lost) {
        remember();
        return;
    }
    if (kind == Kind::Other) {
        Violation("a frame of no kind the device knows", kind, address, size);
    } else if (repeat && kind == Kind::Write && m_phase == Phase::Updating) {
        std::string why;
        if (m_copies >= kMaxCopies) {
            Violation("sent a " + std::to_string(m_copies + 1) + "th time", kind, address, size);
        } else if (!ResendAllowed(sentAt, arrivalTime, &why)) {
            Violation(why, kind, address, size);
        }
    } else if (repeat && kind == Kind::Erase && m_phase == Phase::Updating) {
        std::string why;
        if (m_copies >= kMaxEraseCopies) {
            Violation("sent a " + std::to_string(m_copies + 1) + "th time", kind, address, size);
        } else if (!EraseResendAllowed(sentAt, &why)) {
            Violation(why, kind, address, size);
        }
    } else if (repeat) {
        Violation("sent again: only a block or a refused erase is repeated", kind, address, size);
    } else if (kind == Kind::Begin) {
        if (m_phase != Phase::Identified || m_previousKind != Kind::IdentityRequest) {
            Violation("not right after an identity request", kind, address, size);
        } else {
            m_phase = Phase::Updating;
            m_next = 0;
        }
    } else if (kind == Kind::Read) {
        const bool bootCheck = m_phase == Phase::Updating && m_hasBootRows && !m_bootRead && m_next == 0 &&
                               m_previousKind == Kind::Begin;
        if (bootCheck && address == kBootVersion && size == 4) {
            m_bootRead = true;
        } else if ((m_phase == Phase::Identified || m_phase == Phase::Checking) && m_versionReads < 3 &&
                   address == kVersionFields[m_versionReads] && size == 4) {
            m_phase = ++m_versionReads == 3 ? Phase::Idle : Phase::Checking;
        } else {
            Violation("a read of something other than the next version field", kind, address, size);
        }
    } else if ((kind == Kind::Erase || kind == Kind::Write || kind == Kind::End) && m_phase == Phase::Updating &&
               afterRefusal) {
        Violation("sent after the device refused the frame before, with no success for it", kind, address, size);
    } else if (kind == Kind::Erase || kind == Kind::Write) {
        if (m_phase != Phase::Updating) {
            Violation("outside an update", kind, address, size);
        } else if (m_hasBootRows && !m_bootRead) {
            Violation("the BOOT version was not read after the begin frame", kind, address, size);
        } else if (!NextOfUpdate(kind, address, size)) {
            const std::string expected =
                m_next < m_update.size()
                    ? std::string(Name(m_update[m_next].kind)) + " at " + std::to_string(m_update[m_next].address)
                    : std::string("the end frame");
            Violation("not the next frame of the update (that is the " + expected + ")", kind, address, size);
        }
    } else if (kind == Kind::End) {
        if (m_phase != Phase::Updating) {
            Violation("outside an update", kind, address, size);
        } else {
            size_t rest = m_next;
            if (!m_bootFrameSeen) {
                while (rest < m_update.size() && m_update[rest].boot) ++rest;
            }
            if (rest != m_update.size() || (m_hasBootRows && !m_bootRead)) {
                Violation("before the last block of the update", kind, address, size);
            } else {
                m_phase = Phase::Idle;
            }
        }
    }
    remember();
}

}  // namespace sim
