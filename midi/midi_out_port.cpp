/*
 * Opens one output port of a MIDI service and sends long messages through it, one at a time. Open,
 * Close and SendLongMessage share m_sendLock, which a send keeps until the service is done, the
 * deadline passes or a close is requested. Handles that the service reports as still playing are
 * set aside and tried again at the next real open and at destruction.
 */
#include "midi/midi_out_port.h"

#include <algorithm>

#include "midi/port_name.h"
#include "platform/clock.h"

namespace midi {

MidiOutPort::MidiOutPort(MidiService& service) : m_service(service) {}

MidiOutPort::~MidiOutPort() {
    Close();
    std::lock_guard<platform::Mutex> lock(m_sendLock);
    CloseUnclosedLocked();  // the last chance
}

int MidiOutPort::Open(int32_t index) {
    std::lock_guard<platform::Mutex> lock(m_sendLock);
    if (m_hMidiOut != 0) {
        // Reopening the current port leaves the service and m_lastOpenResult untouched. After a
        // failed open the handle is 0, so the same index is tried afresh.
        if (index == m_deviceIndex) return 1;
        CloseLocked();
    }
    CloseUnclosedLocked();
    m_deviceIndex = index;
    MidiHandle handle = 0;
    const MidiResult opened = m_service.OutOpen(&handle, static_cast<unsigned>(index));
    m_lastOpenResult.store(opened);
    if (opened != MMSYSERR_NOERROR) {
        m_hMidiOut = 0;
        return 0;
    }
    m_hMidiOut = handle;
    return 1;
}

void MidiOutPort::Close() {
    // A send in progress gives up at once rather than holding the close for its
    // whole bound.
    m_closeRequested.store(true);
    // The flag must be set before this lock is requested, since the send that polls it holds the
    // lock.
    std::lock_guard<platform::Mutex> lock(m_sendLock);
    CloseLocked();
    m_closeRequested.store(false);
}

void MidiOutPort::CloseLocked() {
    if (m_hMidiOut == 0) return;
    // Only this result keeps the handle for another try; after any other, it is forgotten.
    if (m_service.OutClose(m_hMidiOut) == MIDIERR_STILLPLAYING) m_unclosed.push_back(m_hMidiOut);
    m_hMidiOut = 0;
}

void MidiOutPort::CloseUnclosedLocked() {
    std::erase_if(m_unclosed, [this](MidiHandle handle) { return m_service.OutClose(handle) != MIDIERR_STILLPLAYING; });
}

int MidiOutPort::SendLongMessage(MIDIHDR* header) {
    std::lock_guard<platform::Mutex> lock(m_sendLock);
    if (m_hMidiOut == 0) return 0;
    if (m_service.OutPrepareHeader(m_hMidiOut, header) != MMSYSERR_NOERROR) return 0;
    if (m_service.OutLongMsg(m_hMidiOut, header) != MMSYSERR_NOERROR) {
        (void)m_service.OutUnprepareHeader(m_hMidiOut, header);
        return 0;
    }
    // The port has no completion callback: poll the done flag every millisecond.
    const auto deadline = std::max(platform::Clock::Deadline(kSendDoneTimeoutMs),
                                   platform::Clock::RealDeadline(kSendDoneMinRealMs));
    // The later deadline counts: if a scaled clock shrinks 5000 ms to 50 real ms, the send still
    // gets 1000.
    while ((header->dwFlags.load() & MHDR_DONE) == 0) {
        if (platform::Clock::Now() >= deadline || m_closeRequested.load()) {
            // Closing makes the service let go of the header before the caller's
            // bytes go out of scope.
            CloseLocked();
            // The port is now closed, so further sends return 0 until Open succeeds.
            return 0;
        }
        platform::SleepMs(1);
    }
    (void)m_service.OutUnprepareHeader(m_hMidiOut, header);
    return 1;
}

MidiHandle MidiOutPort::Handle() {
    // Waits for a send in progress, so the handle is never read halfway through a close.
    std::lock_guard<platform::Mutex> lock(m_sendLock);
    return m_hMidiOut;
}

int32_t MidiOutPort::DeviceIndex() {
    std::lock_guard<platform::Mutex> lock(m_sendLock);
    return m_deviceIndex;
}

std::string MidiOutPort::GetFullDeviceName(unsigned index) {
    MidiCaps caps;
    return m_service.OutGetDevCaps(index, &caps) == MMSYSERR_NOERROR ? std::string(caps.szPname) : std::string();
}

unsigned MidiOutPort::GetDeviceCount() { return m_service.OutGetNumDevs(); }

void MidiOutPort::GetDeviceName(unsigned index, char* buffer) {
    MidiCaps caps;
    const bool ok = m_service.OutGetDevCaps(index, &caps) == MMSYSERR_NOERROR;
    CopyPortName(ok ? caps.szPname : nullptr, buffer);
}

}  // namespace midi
