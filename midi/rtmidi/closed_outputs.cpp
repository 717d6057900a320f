/*
 * Keeps closed outputs in a list ordered by closing time, from which Reuse takes the latest and
 * the destructor deletes the rest after the grace. Ownership moves in with Retire and out with
 * Reuse; Abandon lets go without deleting.
 */
#include "midi/rtmidi/closed_outputs.h"

#include <rtmidi/RtMidi.h>

#include "midi/rtmidi/abandon.h"
#include "platform/clock.h"

namespace midi {

ClosedOutputs::ClosedOutputs(int64_t graceMs) : m_graceMs(graceMs) {}

void ClosedOutputs::Retire(std::unique_ptr<RtMidiOut> out, std::string portName) {
    if (!out) return;
    try {
        out->closePort();
    } catch (const RtMidiError&) {
        // Closing a port never throws in practice; the object is kept either way.
    }
    // Locked only after the close, so a slow close does not hold up other callers.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed.push_back({std::move(out), std::move(portName), platform::Clock::Now()});
}

std::unique_ptr<RtMidiOut> ClosedOutputs::Reuse(std::string* portName) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed.empty()) return nullptr;
    std::unique_ptr<RtMidiOut> out = std::move(m_closed.back().out);
    *portName = std::move(m_closed.back().portName);
    m_closed.pop_back();
    return out;
}

void ClosedOutputs::Abandon() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Each pointer is released first, so the clear below deletes no output.
    for (Closed& closed : m_closed) midi::Abandon(closed.out);
    m_closed.clear();
}

ClosedOutputs::~ClosedOutputs() {
    if (m_closed.empty()) return;
    // Once the newest has had its grace, the older ones have too: closed 300 ms ago with a grace
    // of 1000, it leaves 700 to wait.
    const auto newest = m_closed.back().at;  // retired in order
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(platform::Clock::Now() - newest);
    platform::SleepRealMs(m_graceMs - waited.count());
    m_closed.clear();
}

}  // namespace midi
