#pragma once
#include <cstdint>
#include <mutex>

#include "midi/midi_service.h"
#include "midi/port_name.h"
#include "platform/event.h"

namespace midi {

constexpr uint32_t kInputBufferSize = 8192;

// One received SysEx buffer: a whole message from F0 to F7, or one piece of a
// message longer than the input buffer.
struct ReceivedMessage {
    uint8_t* m_pData = nullptr;
    uint32_t m_length = 0;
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

    int Start();
    void Close();
    // The oldest queued message, at once if there is one, else after waiting up to
    // 100 ms for an arrival; null when none came. It stays queued until PopMessage.
    const ReceivedMessage* WaitForMessage();
    void PopMessage();

    unsigned GetDeviceCount();
    void GetDeviceName(unsigned index, char* buffer);

    static void MidiInCallback(MidiHandle handle, unsigned message, uintptr_t instance, uintptr_t param1,
                               uintptr_t param2);

    MidiHandle m_hMidiIn = 0;
    MIDIHDR* m_pHeader = nullptr;
    platform::AutoResetEvent m_pArrivalEvent;
    int32_t m_deviceIndex = 0;
    int32_t m_started = 0;
    int32_t m_stopping = 0;  // guarded by m_queueLock
    std::mutex m_queueLock;
    ReceivedMessage* m_pQueueHead = nullptr;

private:
    MidiService& m_service;
    void OnLongData(MidiHandle handle, MIDIHDR* header);
    void FreeBuffer();
};

}  // namespace midi
