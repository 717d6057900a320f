#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "midi/input_limits.h"
#include "midi/midi_service.h"
#include "midi/port_name.h"
#include "platform/sync.h"
#include "platform/event.h"

namespace midi {

constexpr uint32_t kInputBufferSize = 8192;

// One received SysEx buffer: a whole message from F0 to F7, or one piece of a
// message longer than the input buffer.
struct ReceivedMessage {
    uint8_t* m_pData = nullptr;
    uint32_t m_length = 0;
    // Arrival number on this port, from 1: a message with a number at or below the
    // count taken when a request went out arrived before that request.
    uint64_t m_sequence = 0;
    // When the port received it: a message may be handled a while later (a
    // loaded machine), and what it is (an echo of a host frame, say) can depend
    // on when it came.
    std::chrono::steady_clock::time_point m_arrivedAt{};
    ReceivedMessage* m_pNext = nullptr;
};

// Receives SysEx from one input port into a first-in, first-out queue that the
// receiver thread drains. Short messages are dropped.
class MidiInPort {
public:
    explicit MidiInPort(MidiService& service);
    ~MidiInPort();
    MidiInPort(const MidiInPort&) = delete;
    MidiInPort& operator=(const MidiInPort&) = delete;

    // Opens input port `index` and starts it; on a started port, 1 at once,
    // keeping the port it opened first (whatever `index` is now).
    int Start(int32_t index);
    void Close();
    // What the service answered to the last open of a port (for diagnosis): 0
    // when the port opened, also when a later step of Start failed.
    MidiResult LastOpenResult() const { return m_lastOpenResult.load(); }
    // The oldest queued message, at once if there is one, else after waiting up to
    // 100 ms for an arrival; null when none came. It stays queued until PopMessage.
    const ReceivedMessage* WaitForMessage();
    void PopMessage();
    // How many messages have reached the host so far: queued here, or SysEx
    // held by the service for this port's handle and not yet handed over (each
    // of those becomes the next arrival here, a message in pieces one arrival
    // a piece). Never more than that, but for a held message that this queue,
    // full, then drops (a device flooding a receiver far behind): what is on
    // its way is counted first here, then in the service.
    uint64_t ArrivalCount();
    // Messages dropped because the queue was full.
    uint64_t DroppedCount();
    // Why no input can arrive any more (the service's reader failed for
    // good): the system's error code, 0 while input can arrive (see
    // MidiService::InputFailure). An operation waiting for an answer can tell a
    // dead input from a silent device by it.
    int InputFailure() const { return m_service.InputFailure(); }

    unsigned GetDeviceCount();
    void GetDeviceName(unsigned index, char* buffer);
    // The port's whole name, as the service gives it (GetDeviceName cuts it to 39 characters).
    std::string GetFullDeviceName(unsigned index);

    static void MidiInCallback(MidiHandle handle, unsigned message, uintptr_t instance, uintptr_t param1,
                               uintptr_t param2);

    // The port's state, as tests and diagnosis see it (owner's thread).
    MidiHandle Handle() const { return m_hMidiIn; }
    int32_t DeviceIndex() const { return m_deviceIndex; }
    bool IsStarted() const { return m_started != 0; }
    // The input buffer the service holds while the port is started, or null.
    const MIDIHDR* Buffer() const { return m_pHeader; }
    bool QueueEmpty();

private:
    MidiHandle m_hMidiIn = 0;
    MIDIHDR* m_pHeader = nullptr;
    platform::AutoResetEvent m_pArrivalEvent;
    int32_t m_deviceIndex = 0;
    int32_t m_started = 0;
    int32_t m_stopping = 0;  // guarded by m_queueLock
    platform::Mutex m_queueLock;
    ReceivedMessage* m_pQueueHead = nullptr;
    ReceivedMessage* m_pQueueTail = nullptr;  // appending is O(1)
    uint32_t m_queuedMessages = 0;            // these four guarded by m_queueLock
    uint64_t m_queuedBytes = 0;
    uint64_t m_arrivals = 0;
    uint64_t m_dropped = 0;

    MidiService& m_service;
    std::atomic<MidiResult> m_lastOpenResult{MMSYSERR_NOERROR};
    // The open handle, for ArrivalCount on other threads (0 while closed).
    std::atomic<MidiHandle> m_countedHandle{0};
    void OnLongData(MidiHandle handle, MIDIHDR* header);
    void FreeBuffer();
};

}  // namespace midi
