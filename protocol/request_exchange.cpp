#include "protocol/request_exchange.h"

#include <algorithm>
#include <mutex>

#include "platform/clock.h"

using Lock = std::lock_guard<platform::Mutex>;

void RequestExchange::Open(uint32_t kinds, uint64_t arrivedSoFar) {
    {
        Lock lock(m_state.m_replyLock);
        m_expected = kinds;
        m_mark = arrivedSoFar;
        m_frames = m_answers = m_taken = 0;
        m_frameMarks.clear();
        m_surplusSeen = false;
        m_successBits = 0;
        m_takenStatus = 0;
        if ((kinds & kAnswerIdentity) != 0) m_state.m_familyCode = m_state.m_modelCode = -1;
        if ((kinds & kAnswerRead) != 0) g_readCount = 0;  // the reply's data lands at the start
    }
    m_state.m_pReplyEvent.Reset();
}

void RequestExchange::NoteSent() {
    // Before the frame goes out: an answer numbered above this came after it.
    // Without an arrival count, every answer handled from now on counts it.
    const uint64_t mark = m_arrivals ? m_arrivals() : 0;
    Lock lock(m_state.m_replyLock);
    ++m_frames;
    if (m_frameMarks.size() < 64) m_frameMarks.push_back(mark);
    m_lastFrameAt = platform::Clock::Now();
    if (m_seriesOpen) {
        ++m_seriesFrames;
        m_seriesMarks.push_back(mark);
        m_lastSent = m_lastFrameAt;
    }
}

uint32_t RequestExchange::FramesBeforeLocked(uint64_t sequence) const {
    uint32_t before = 0;
    for (uint64_t mark : m_frameMarks) before += mark < sequence ? 1 : 0;
    // Frames past the first 64 count as sent before.
    return before + (m_frames - static_cast<uint32_t>(m_frameMarks.size()));
}

uint32_t RequestExchange::SeriesFramesBeforeLocked(uint64_t sequence) {
    while (m_seriesMarksHead < m_seriesMarks.size() && m_seriesMarks[m_seriesMarksHead] < sequence) {
        ++m_seriesMarksHead;
        ++m_seriesFramesPassed;
    }
    if (m_seriesMarksHead == m_seriesMarks.size()) {
        m_seriesMarks.clear();
        m_seriesMarksHead = 0;
    }
    return m_seriesFramesPassed;
}

RequestExchange::Wait RequestExchange::WaitAnswer(int64_t ms) { return WaitAnswerUntil(platform::Clock::Deadline(ms)); }

RequestExchange::Wait RequestExchange::WaitAnswerUntil(TimePoint deadline) {
    auto take = [this] {
        Lock lock(m_state.m_replyLock);
        if (m_answers <= m_taken) return false;
        const uint32_t index = m_taken++;
        const bool success = index < 64 && ((m_successBits >> index) & 1) != 0;
        // The reply state holds the latest answer's status: this answer's own
        // only when it is the latest, or when both are successes or both errors.
        const bool latest = m_taken == m_answers;
        const int32_t stored = m_state.m_replyStatus;
        if (latest || success || stored != kReplyOk) {
            m_takenStatus = stored;
        } else {
            m_takenStatus = kReplyErrorOverwritten;
        }
        return true;
    };
    for (;;) {
        if (Closing()) return Wait::Closing;
        if (take()) return Wait::Answered;
        // The event only wakes; the count says whether an answer came.
        if (!m_state.m_pReplyEvent.WaitUntil(deadline)) {
            CatchUp();
            if (Closing()) return Wait::Closing;
            return take() ? Wait::Answered : Wait::TimedOut;
        }
    }
}

int32_t RequestExchange::Status() {
    Lock lock(m_state.m_replyLock);
    return m_takenStatus;
}

bool RequestExchange::SurplusLocked() const {
    // A run's counts change only while it is open and are cleared when it closes.
    return m_surplusSeen || m_answers > m_frames || m_seriesSurplusSeen || m_seriesAnswers > m_seriesFrames;
}

bool RequestExchange::Settle(int64_t quietMs) {
    (void)WaitUntilLocked(platform::Clock::Deadline(quietMs),
                          [this] { return SurplusLocked() || m_answers >= m_frames; });
    if (Closing()) return true;
    Lock lock(m_state.m_replyLock);
    if (SurplusLocked()) return false;
    // The answers not in by now are taken as lost, in the count of the pass too:
    // left owed there, they would let a surplus later in the pass (a copy taken
    // for the next block) pass for one of them, and a refused block with it.
    if (m_seriesOpen && !m_seriesPaused && m_answers < m_frames) m_seriesAnswers += m_frames - m_answers;
    return true;
}

bool RequestExchange::AnswerTimeOver(int64_t ms) {
    TimePoint deadline;
    {
        Lock lock(m_state.m_replyLock);
        deadline = m_lastFrameAt + platform::Clock::Real(ms);
    }
    (void)WaitUntilLocked(deadline, [this] { return SurplusLocked(); });
    if (Closing()) return true;
    Lock lock(m_state.m_replyLock);
    return !SurplusLocked();
}

bool RequestExchange::Quiet(int64_t ms) {
    (void)WaitUntilLocked(platform::Clock::Deadline(ms), [this] { return m_answers > m_frames; });
    if (Closing()) return true;
    Lock lock(m_state.m_replyLock);
    return m_answers <= m_frames;
}

void RequestExchange::BeginSeries(uint64_t arrivedSoFar) {
    Lock lock(m_state.m_replyLock);
    CloseSeriesLocked();
    m_seriesOpen = true;
    m_seriesMark = arrivedSoFar;
    m_lastSent = platform::Clock::Now();
}

bool RequestExchange::SeriesClean() {
    Lock lock(m_state.m_replyLock);
    return !m_seriesSurplusSeen && m_seriesAnswers <= m_seriesFrames;
}

bool RequestExchange::EndSeries(int64_t ms) {
    TimePoint deadline;
    {
        Lock lock(m_state.m_replyLock);
        deadline = m_lastSent + platform::Clock::Real(ms);
    }
    (void)WaitUntilLocked(deadline, [this] { return SurplusLocked(); });
    const bool closing = Closing();
    Lock lock(m_state.m_replyLock);
    const bool surplus = SurplusLocked();
    CloseSeriesLocked();
    return closing || !surplus;
}

void RequestExchange::AbandonSeries() {
    Lock lock(m_state.m_replyLock);
    CloseSeriesLocked();
}

void RequestExchange::PauseSeries() {
    Lock lock(m_state.m_replyLock);
    m_seriesPaused = m_seriesOpen;
}

void RequestExchange::ResumeSeries(uint64_t arrivedSoFar) {
    Lock lock(m_state.m_replyLock);
    if (!m_seriesOpen) return;
    m_seriesPaused = false;
    m_seriesMark = arrivedSoFar;
    m_seriesMarks.clear();
    m_seriesMarksHead = 0;
    m_seriesFramesPassed = m_seriesFrames;
    m_seriesAnswers = m_seriesFrames;
}

void RequestExchange::CloseSeriesLocked() {
    m_seriesOpen = false;
    m_seriesPaused = false;
    m_seriesFrames = m_seriesAnswers = m_seriesFramesPassed = 0;
    m_seriesMarks.clear();
    m_seriesMarksHead = 0;
    m_seriesSurplusSeen = false;
}

void RequestExchange::NoteTimeOut(int64_t lateMs) {
    Lock lock(m_state.m_replyLock);
    // At least one: a device may follow an error answer with another.
    m_owed = m_frames > m_answers ? m_frames - m_answers : 1;
    m_owedKinds = m_expected;
    m_owedUntil = platform::Clock::Deadline(lateMs);
    m_expected = 0;
    CloseSeriesLocked();
}

void RequestExchange::OweAnswer(uint32_t kinds, int64_t ms) {
    Lock lock(m_state.m_replyLock);
    m_owedKinds = m_owed > 0 ? m_owedKinds | kinds : kinds;
    m_owed = std::max<uint32_t>(m_owed, 1);
    m_owedUntil = std::max(m_owedUntil, platform::Clock::Deadline(ms));
}

void RequestExchange::CloseRequest() {
    Lock lock(m_state.m_replyLock);
    m_expected = 0;
}

RequestExchange::TimePoint RequestExchange::LastAnswerAt() {
    Lock lock(m_state.m_replyLock);
    return m_lastAnswerAt;
}

void RequestExchange::WaitQuietLine(int64_t quietMs, int64_t boundMs) {
    const TimePoint bound = platform::Clock::Deadline(boundMs);
    const TimePoint start = platform::Clock::Now();
    for (;;) {
        TimePoint quietUntil;
        {
            Lock lock(m_state.m_replyLock);
            quietUntil = std::max(start, m_lastAnswerAt) + platform::Clock::Real(quietMs);
        }
        const TimePoint until = std::min(quietUntil, bound);
        if (Closing() || platform::Clock::Now() >= until) return;
        // Each answer wakes the wait; the loop looks at when the last one came.
        (void)m_state.m_pReplyEvent.WaitUntil(until);
    }
}

bool RequestExchange::LateAnswerOwed() {
    Lock lock(m_state.m_replyLock);
    if (m_owed > 0 && platform::Clock::Now() >= m_owedUntil) m_owed = 0;
    return m_owed > 0;
}

void RequestExchange::WaitLateAnswer(int64_t ms) {
    TimePoint deadline;
    {
        Lock lock(m_state.m_replyLock);
        deadline = std::min(m_owedUntil, platform::Clock::Deadline(ms));
    }
    (void)WaitUntilLocked(deadline, [this] { return m_owed == 0; });
}

void RequestExchange::NoteEcho(TimePoint now) {
    Lock lock(m_state.m_replyLock);
    m_lastAnswerAt = std::max(m_lastAnswerAt, now);
}

bool RequestExchange::Accept(uint32_t kind, bool success, uint64_t sequence, TimePoint now) {
    m_lastAnswerAt = std::max(m_lastAnswerAt, now);
    // An answer still owed by a request given up earlier comes first.
    if (m_owed > 0) {
        if (now >= m_owedUntil) {
            m_owed = 0;
        } else if ((m_owedKinds & kind) != 0) {
            --m_owed;
            ++m_absorbed;
            return false;
        }
    }
    if (m_seriesOpen && !m_seriesPaused && (kind & (kAnswerStatus | kAnswerRead)) != 0 && sequence > m_seriesMark) {
        // Every frame sent before it had had its answer: this one is for none of them.
        if (++m_seriesAnswers > SeriesFramesBeforeLocked(sequence)) m_seriesSurplusSeen = true;
    }
    if ((m_expected & kind) == 0 || sequence <= m_mark) {
        ++m_absorbed;
        return false;
    }
    const uint32_t before = FramesBeforeLocked(sequence);
    if (before == 0) {
        // It came before the request's first frame went out: not its answer.
        ++m_absorbed;
        return false;
    }
    if (m_answers + 1 > before) m_surplusSeen = true;
    if (success && m_answers < 64) m_successBits |= uint64_t{1} << m_answers;
    ++m_answers;
    // The device answers in order: once it has answered a later request, what an
    // earlier one still owed is lost, and must not swallow a later answer.
    m_owed = 0;
    return true;
}

void RequestExchange::NoteHandled(uint64_t sequence) {
    bool wake = false;
    {
        Lock lock(m_state.m_replyLock);
        m_handled = std::max(m_handled, sequence);
        wake = m_catchUpTo != 0 && m_handled >= m_catchUpTo;
    }
    if (wake) m_state.m_pReplyEvent.Set();
}

void RequestExchange::CatchUp() {
    if (!m_arrivals) return;
    const uint64_t target = m_arrivals();
    {
        Lock lock(m_state.m_replyLock);
        if (m_handled >= target) return;
        m_catchUpTo = target;
    }
    // Real time: the receiver's pace is the machine's, not the protocol's.
    const TimePoint bound = platform::Clock::RealDeadline(kCatchUpBoundMs);
    for (;;) {
        if (Closing()) break;
        {
            Lock lock(m_state.m_replyLock);
            if (m_handled >= target) break;
        }
        if (!m_state.m_pReplyEvent.WaitUntil(bound)) break;
    }
    Lock lock(m_state.m_replyLock);
    m_catchUpTo = 0;
}
