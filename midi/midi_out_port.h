#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "midi/midi_service.h"
#include "midi/port_name.h"
#include "platform/sync.h"

namespace midi {

// How long a send may wait for the service to finish with the bytes. A frame of
// this protocol is at most a few hundred bytes, which even a 31250-baud DIN cable
// carries in about 0.1 s; a send that takes longer means the device is gone.
constexpr int64_t kSendDoneTimeoutMs = 5000;
// The service's own thread finishes the send in real time whatever the protocol
// clock's scale: with a clock scaled down for tests the bound is never shorter
// than this, so that a loaded machine does not pass for a device that is gone.
constexpr int64_t kSendDoneMinRealMs = 1000;

// Sends one SysEx message at a time to one output port, blocking until the
// service has finished with the bytes.
class MidiOutPort {
public:
    explicit MidiOutPort(MidiService& service);
    ~MidiOutPort();
    MidiOutPort(const MidiOutPort&) = delete;
    MidiOutPort& operator=(const MidiOutPort&) = delete;

    int Open(int32_t index);
    void Close();
    // What the service answered to the last open of a port (for diagnosis): 0
    // when the port opened.
    MidiResult LastOpenResult() const { return m_lastOpenResult.load(); }
    // 1 once the service is done with the bytes (the caller may reuse them at
    // once), 0 on failure. A send that the service does not finish within
    // kSendDoneTimeoutMs closes the port and fails, so nothing can hang on it.
    int SendLongMessage(MIDIHDR* header);

    unsigned GetDeviceCount();
    void GetDeviceName(unsigned index, char* buffer);
    // The port's whole name, as the service gives it (GetDeviceName cuts it to 39 characters).
    std::string GetFullDeviceName(unsigned index);

    // The port's state, as tests and diagnosis see it: 0 while closed.
    MidiHandle Handle();
    int32_t DeviceIndex();

private:
    MidiHandle m_hMidiOut = 0;
    int32_t m_deviceIndex = 0;
    platform::Mutex m_sendLock;
    MidiService& m_service;
    std::atomic<MidiResult> m_lastOpenResult{MMSYSERR_NOERROR};
    void CloseLocked();
    void CloseUnclosedLocked();
    // Handles the service would not close: it still held a message after
    // resetting the port. Each open tries them again (each try may wait for the
    // service's hand-back), so that the device is not kept from the next open
    // for good.
    std::vector<MidiHandle> m_unclosed;
    // Set while Close waits for the send lock: the send in progress ends.
    std::atomic<bool> m_closeRequested{false};
};

}  // namespace midi
