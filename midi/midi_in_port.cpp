#include "midi/midi_in_port.h"

#include <cstring>
#include <new>

#include "midi/port_name.h"
#include "platform/clock.h"

namespace midi {

namespace {
constexpr int64_t kArrivalWaitMs = 100;
}

MidiInPort::MidiInPort(MidiService& service) : m_service(service) {}

MidiInPort::~MidiInPort() {
    Close();
    while (m_pQueueHead != nullptr) PopMessage();
}

int MidiInPort::Start(int32_t index) {
    if (m_started == 1) return 1;
    m_deviceIndex = index;
    {
        std::lock_guard<platform::Mutex> lock(m_queueLock);
        m_stopping = 0;
    }
    auto* header = new (std::nothrow) MIDIHDR();
    auto* data = new (std::nothrow) uint8_t[kInputBufferSize]();
    if (header == nullptr || data == nullptr) {
        delete header;
        delete[] data;
        return 0;
    }
    header->lpData = data;
    header->dwBufferLength = kInputBufferSize;
    m_pHeader = header;

    MidiHandle handle = 0;
    const MidiResult opened = m_service.InOpen(&handle, static_cast<unsigned>(m_deviceIndex),
                                               &MidiInPort::MidiInCallback, reinterpret_cast<uintptr_t>(this));
    m_lastOpenResult.store(opened);
    if (opened != MMSYSERR_NOERROR) {
        FreeBuffer();  // the service never saw the buffer
        return 0;
    }
    m_hMidiIn = handle;
    if (m_service.InReset(handle) == MMSYSERR_NOERROR &&
        m_service.InPrepareHeader(handle, m_pHeader) == MMSYSERR_NOERROR &&
        m_service.InAddBuffer(handle, m_pHeader) == MMSYSERR_NOERROR &&
        m_service.InStart(handle) == MMSYSERR_NOERROR) {
        m_started = 1;
        m_countedHandle.store(handle);
        return 1;
    }
    // Give back the device; the buffer is freed only once the service has let it go.
    {
        std::lock_guard<platform::Mutex> lock(m_queueLock);
        m_stopping = 1;
    }
    if (m_service.InReset(handle) == MMSYSERR_NOERROR && m_service.InClose(handle) == MMSYSERR_NOERROR) {
        FreeBuffer();
    } else {
        m_pHeader = nullptr;  // the service may still hold it: never free it under the service
    }
    m_hMidiIn = 0;
    return 0;
}

void MidiInPort::Close() {
    if (m_started == 0) return;
    {
        std::lock_guard<platform::Mutex> lock(m_queueLock);
        m_stopping = 1;
    }
    const MidiHandle handle = m_hMidiIn;
    m_countedHandle.store(0);
    const bool released = m_service.InStop(handle) == MMSYSERR_NOERROR &&
                          m_service.InReset(handle) == MMSYSERR_NOERROR &&
                          m_service.InUnprepareHeader(handle, m_pHeader) == MMSYSERR_NOERROR &&
                          m_service.InClose(handle) == MMSYSERR_NOERROR;
    if (released) {
        FreeBuffer();
    } else {
        // The service may still write into the buffer: leave it to the service
        // rather than free memory that it could still touch.
        m_pHeader = nullptr;
    }
    m_hMidiIn = 0;
    m_started = 0;
}

void MidiInPort::FreeBuffer() {
    if (m_pHeader == nullptr) return;
    delete[] m_pHeader->lpData;
    delete m_pHeader;
    m_pHeader = nullptr;
}

const ReceivedMessage* MidiInPort::WaitForMessage() {
    {
        std::lock_guard<platform::Mutex> lock(m_queueLock);
        if (m_pQueueHead != nullptr) {
            m_pArrivalEvent.Reset();
            return m_pQueueHead;
        }
    }
    if (!m_pArrivalEvent.Wait(kArrivalWaitMs)) return nullptr;
    m_pArrivalEvent.Reset();
    std::lock_guard<platform::Mutex> lock(m_queueLock);
    return m_pQueueHead;
}

void MidiInPort::PopMessage() {
    std::lock_guard<platform::Mutex> lock(m_queueLock);
    ReceivedMessage* node = m_pQueueHead;
    if (node == nullptr) return;
    m_pQueueHead = node->m_pNext;
    if (m_pQueueHead == nullptr) m_pQueueTail = nullptr;
    --m_queuedMessages;
    m_queuedBytes -= node->m_length;
    delete[] node->m_pData;
    delete node;
}

uint64_t MidiInPort::ArrivalCount() {
    uint64_t arrived = 0;
    {
        std::lock_guard<platform::Mutex> lock(m_queueLock);
        arrived = m_arrivals;
    }
    // Read after the port's own count: a message handed over in between is
    // counted in neither (one too few, as when the service cannot tell), never
    // in both.
    const MidiHandle handle = m_countedHandle.load();
    return arrived + (handle != 0 ? m_service.InPendingCount(handle) : 0);
}

bool MidiInPort::QueueEmpty() {
    std::lock_guard<platform::Mutex> lock(m_queueLock);
    return m_pQueueHead == nullptr;
}

uint64_t MidiInPort::DroppedCount() {
    std::lock_guard<platform::Mutex> lock(m_queueLock);
    return m_dropped;
}

unsigned MidiInPort::GetDeviceCount() { return m_service.InGetNumDevs(); }

void MidiInPort::GetDeviceName(unsigned index, char* buffer) {
    MidiCaps caps;
    const bool ok = m_service.InGetDevCaps(index, &caps) == MMSYSERR_NOERROR;
    CopyPortName(ok ? caps.szPname : nullptr, buffer);
}

std::string MidiInPort::GetFullDeviceName(unsigned index) {
    MidiCaps caps;
    return m_service.InGetDevCaps(index, &caps) == MMSYSERR_NOERROR ? std::string(caps.szPname) : std::string();
}

void MidiInPort::MidiInCallback(MidiHandle handle, unsigned message, uintptr_t instance, uintptr_t param1,
                                uintptr_t /*param2*/) {
    if (message != MIM_LONGDATA) return;  // short messages and other notices are not used
    reinterpret_cast<MidiInPort*>(instance)->OnLongData(handle, reinterpret_cast<MIDIHDR*>(param1));
}

void MidiInPort::OnLongData(MidiHandle handle, MIDIHDR* header) {
    if ((header->dwFlags.load() & MHDR_DONE) == 0 || header->dwBytesRecorded == 0) return;
    const auto arrivedAt = platform::Clock::Now();

    const uint32_t length = header->dwBytesRecorded;
    auto* node = new (std::nothrow) ReceivedMessage();
    auto* bytes = new (std::nothrow) uint8_t[length];
    if (node != nullptr && bytes != nullptr) {
        std::memcpy(bytes, header->lpData, length);
        node->m_pData = bytes;
        node->m_length = length;
        node->m_arrivedAt = arrivedAt;
    } else {
        delete node;
        delete[] bytes;
        node = nullptr;
    }

    std::lock_guard<platform::Mutex> lock(m_queueLock);
    if (node != nullptr && m_queuedMessages < kMaxQueuedMessages && m_queuedBytes + length <= kMaxQueuedBytes) {
        node->m_sequence = ++m_arrivals;
        if (m_pQueueTail != nullptr) {
            m_pQueueTail->m_pNext = node;
        } else {
            m_pQueueHead = node;
        }
        m_pQueueTail = node;
        ++m_queuedMessages;
        m_queuedBytes += length;
        m_pArrivalEvent.Set();
    } else {
        // Full (a flooding device), or no memory: dropped and counted.
        if (node != nullptr) {
            delete[] node->m_pData;
            delete node;
        }
        ++m_dropped;
    }
    // The hand-back and the test of m_stopping belong together under the lock, so
    // that Close cannot start its teardown between them.
    if (m_stopping == 0) {
        (void)m_service.InPrepareHeader(handle, header);
        (void)m_service.InAddBuffer(handle, header);
    }
}

}  // namespace midi
