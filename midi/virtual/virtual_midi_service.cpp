#include "midi/virtual/virtual_midi_service.h"

#include <algorithm>
#include <cstring>

#include "platform/clock.h"

namespace midi {

namespace {
constexpr uint32_t kQueuedFlags = MHDR_INQUEUE;
}  // namespace

VirtualMidiService::VirtualMidiService(Completion mode) : m_mode(mode) {
    m_thread = std::thread([this] { ServiceLoop(); });
    std::lock_guard<std::mutex> lock(m_mutex);
    m_serviceThreadId = m_thread.get_id();
}

VirtualMidiService::~VirtualMidiService() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

// ---------------------------------------------------------------- peer side

int VirtualMidiService::AddOutputPort(const std::string& name, PeerReceiver receiver) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports.push_back(Port{m_nextPortId, true, name, std::move(receiver)});
    return m_nextPortId++;
}

int VirtualMidiService::AddInputPort(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ports.push_back(Port{m_nextPortId, false, name, nullptr});
    return m_nextPortId++;
}

void VirtualMidiService::RemovePort(int portId) {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (auto& port : m_ports) {
        if (port.id == portId) port.present = false;
    }
    for (auto& [handle, in] : m_inHandles) {
        if (in.portId == portId) in.delivery.DropPending();
    }
    // Sends already queued for the port go nowhere, but still complete. A
    // delivery under way may still be in the peer's receiver: once this returns,
    // the receiver is no longer called and its owner may go.
    m_wake.notify_all();
    if (std::this_thread::get_id() != m_serviceThreadId) {
        m_progress.wait(lock, [this] { return m_activeHandle == 0; });
    }
}

void VirtualMidiService::SendToHost(int inputPortId, std::vector<uint8_t> bytes, int64_t delayMs) {
    if (bytes.empty()) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timedInput.push_back(
            TimedInput{platform::Clock::Deadline(delayMs), m_inputSequence++, inputPortId, std::move(bytes)});
    }
    m_wake.notify_all();
}

// ---------------------------------------------------------------- test controls

void VirtualMidiService::FailOperation(Op op, unsigned times) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures[static_cast<int>(op)] = times;
}

unsigned VirtualMidiService::CallCount(Op op) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls[static_cast<int>(op)];
}

void VirtualMidiService::SetOutputStalled(bool stalled) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stalled = stalled;
    }
    m_wake.notify_all();
}

bool VirtualMidiService::WaitIdle(int64_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_progress.wait_until(lock, platform::Clock::Deadline(ms),
                                 [this] { return !Busy() && m_timedInput.empty(); });
}

bool VirtualMidiService::ShouldFail(Op op) {
    const int i = static_cast<int>(op);
    ++m_calls[i];
    if (m_failures[i] == 0) return false;
    if (m_failures[i] != ~0u) --m_failures[i];
    return true;
}

// ---------------------------------------------------------------- ports and caps

const VirtualMidiService::Port* VirtualMidiService::PortAt(bool isOutput, unsigned index) const {
    unsigned i = 0;
    for (const auto& port : m_ports) {
        if (port.isOutput != isOutput || !port.present) continue;
        if (i++ == index) return &port;
    }
    return nullptr;
}

unsigned VirtualMidiService::InGetNumDevs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<unsigned>(
        std::count_if(m_ports.begin(), m_ports.end(), [](const Port& p) { return !p.isOutput && p.present; }));
}

unsigned VirtualMidiService::OutGetNumDevs() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<unsigned>(
        std::count_if(m_ports.begin(), m_ports.end(), [](const Port& p) { return p.isOutput && p.present; }));
}

MidiResult VirtualMidiService::GetCaps(bool isOutput, unsigned index, MidiCaps* caps, Op op) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ShouldFail(op)) return MMSYSERR_ERROR;
    const Port* port = PortAt(isOutput, index);
    if (port == nullptr) return MMSYSERR_BADDEVICEID;
    std::memset(caps->szPname, 0, sizeof caps->szPname);
    std::memcpy(caps->szPname, port->name.data(), std::min(port->name.size(), sizeof caps->szPname - 1));
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::InGetDevCaps(unsigned index, MidiCaps* caps) {
    return GetCaps(false, index, caps, Op::InGetDevCaps);
}

MidiResult VirtualMidiService::OutGetDevCaps(unsigned index, MidiCaps* caps) {
    return GetCaps(true, index, caps, Op::OutGetDevCaps);
}

void VirtualMidiService::WaitNoCallback(std::unique_lock<std::mutex>& lock, MidiHandle handle) {
    if (std::this_thread::get_id() == m_serviceThreadId) return;  // called from inside a callback
    m_progress.wait(lock, [&] { return m_activeHandle != handle; });
}

// ---------------------------------------------------------------- input

MidiResult VirtualMidiService::InOpen(MidiHandle* handle, unsigned index, MidiInProc callback, uintptr_t instance) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ShouldFail(Op::InOpen)) return MMSYSERR_ERROR;
    const Port* port = PortAt(false, index);
    if (port == nullptr || callback == nullptr) return MMSYSERR_BADDEVICEID;
    // A port is open to one handle at a time.
    for (const auto& entry : m_inHandles) {
        if (entry.second.portId == port->id) return MMSYSERR_ALLOCATED;
    }
    const MidiHandle h = m_nextHandle++;
    m_inHandles.emplace(h, InHandle{port->id, InputDelivery(callback, instance)});
    *handle = h;
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::InReset(MidiHandle handle) {
    std::deque<MIDIHDR*> returned;
    const InputDelivery* delivery = nullptr;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (ShouldFail(Op::InReset)) return MMSYSERR_ERROR;
        auto it = m_inHandles.find(handle);
        if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
        WaitNoCallback(lock, handle);
        returned = it->second.delivery.Reset();
        delivery = &it->second.delivery;
    }
    delivery->GiveBack(handle, returned);  // outside the lock: the callback may call us
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::InPrepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ShouldFail(Op::InPrepareHeader)) return MMSYSERR_ERROR;
    if (m_inHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    return InputDelivery::Prepare(header);
}

MidiResult VirtualMidiService::InAddBuffer(MidiHandle handle, MIDIHDR* header) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ShouldFail(Op::InAddBuffer)) return MMSYSERR_ERROR;
        auto it = m_inHandles.find(handle);
        if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
        const MidiResult result = it->second.delivery.AddBuffer(header);
        if (result != MMSYSERR_NOERROR) return result;
    }
    m_wake.notify_all();
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::InStart(MidiHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ShouldFail(Op::InStart)) return MMSYSERR_ERROR;
    auto it = m_inHandles.find(handle);
    if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
    it->second.delivery.Start();
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::InStop(MidiHandle handle) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ShouldFail(Op::InStop)) return MMSYSERR_ERROR;
    auto it = m_inHandles.find(handle);
    if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
    it->second.delivery.Stop();
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::InUnprepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ShouldFail(Op::InUnprepareHeader)) return MMSYSERR_ERROR;
    if (m_inHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    return InputDelivery::Unprepare(header);
}

MidiResult VirtualMidiService::InClose(MidiHandle handle) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ShouldFail(Op::InClose)) return MMSYSERR_ERROR;
    auto it = m_inHandles.find(handle);
    if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
    if (it->second.delivery.HasBuffers()) return MIDIERR_STILLPLAYING;
    it->second.delivery.Stop();
    it->second.delivery.DropPending();
    WaitNoCallback(lock, handle);
    m_inHandles.erase(handle);
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------- output

MidiResult VirtualMidiService::OutOpen(MidiHandle* handle, unsigned index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ShouldFail(Op::OutOpen)) return MMSYSERR_ERROR;
    const Port* port = PortAt(true, index);
    if (port == nullptr) return MMSYSERR_BADDEVICEID;
    for (const auto& entry : m_outHandles) {
        if (entry.second.portId == port->id) return MMSYSERR_ALLOCATED;
    }
    const MidiHandle h = m_nextHandle++;
    m_outHandles.emplace(h, OutHandle{port->id});
    *handle = h;
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::OutClose(MidiHandle handle) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (ShouldFail(Op::OutClose)) return MMSYSERR_ERROR;
    if (m_outHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    // Sends still queued are dropped: once this returns no header is touched.
    for (auto it = m_outJobs.begin(); it != m_outJobs.end();) {
        if (it->handle == handle) {
            if (it->header != nullptr) it->header->dwFlags = it->header->dwFlags.load() & ~kQueuedFlags;
            it = m_outJobs.erase(it);
        } else {
            ++it;
        }
    }
    WaitNoCallback(lock, handle);
    m_outHandles.erase(handle);
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::OutPrepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ShouldFail(Op::OutPrepareHeader)) return MMSYSERR_ERROR;
    if (m_outHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    header->dwFlags = (header->dwFlags.load() & ~MHDR_DONE) | MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::OutLongMsg(MidiHandle handle, MIDIHDR* header) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (ShouldFail(Op::OutLongMsg)) return MMSYSERR_ERROR;
        auto it = m_outHandles.find(handle);
        if (it == m_outHandles.end()) return MMSYSERR_INVALHANDLE;
        const uint32_t flags = header->dwFlags.load();
        if ((flags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
        const int portId = it->second.portId;
        const bool present = std::any_of(m_ports.begin(), m_ports.end(),
                                         [&](const Port& p) { return p.id == portId && p.present; });
        if (!present) return MMSYSERR_ERROR;  // the device is gone
        if (m_mode == Completion::BeforeReturn) {
            m_outJobs.push_back(
                OutJob{handle, nullptr, std::vector<uint8_t>(header->lpData, header->lpData + header->dwBufferLength)});
            header->dwFlags = (flags & ~kQueuedFlags) | MHDR_DONE;
        } else {
            header->dwFlags = (flags & ~MHDR_DONE) | MHDR_INQUEUE;
            m_outJobs.push_back(OutJob{handle, header, {}});
        }
    }
    m_wake.notify_all();
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::OutUnprepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (ShouldFail(Op::OutUnprepareHeader)) return MMSYSERR_ERROR;
    if (m_outHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    if ((header->dwFlags.load() & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
    header->dwFlags = header->dwFlags.load() & ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------- service thread

bool VirtualMidiService::Busy() const {
    if (m_activeHandle != 0) return true;
    if (!m_stalled && !m_outJobs.empty()) return true;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& t : m_timedInput) {
        if (t.due <= now) return true;
    }
    for (const auto& [handle, in] : m_inHandles) {
        if (in.delivery.HasWork()) return true;
    }
    return false;
}

void VirtualMidiService::ServiceLoop() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_quit) {
        if (RunOneStep(lock)) {
            m_progress.notify_all();
            continue;
        }
        m_progress.notify_all();
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        for (const auto& t : m_timedInput) until = std::min(until, t.due);
        m_wake.wait_until(lock, until);
    }
}

bool VirtualMidiService::RunOneStep(std::unique_lock<std::mutex>& lock) {
    // Timed input that is due goes to every started handle of its port, oldest first.
    const auto now = std::chrono::steady_clock::now();
    auto due = std::min_element(m_timedInput.begin(), m_timedInput.end(), [](const auto& a, const auto& b) {
        return a.due < b.due || (a.due == b.due && a.sequence < b.sequence);
    });
    if (due != m_timedInput.end() && due->due <= now) {
        const bool present = std::any_of(m_ports.begin(), m_ports.end(),
                                         [&](const Port& p) { return p.id == due->portId && p.present; });
        if (present) {
            for (auto& [handle, in] : m_inHandles) {
                if (in.portId == due->portId) in.delivery.Push(due->bytes);
            }
        }
        m_timedInput.erase(due);
        return true;
    }

    if (!m_stalled && !m_outJobs.empty()) {
        OutJob job = std::move(m_outJobs.front());
        m_outJobs.pop_front();
        PeerReceiver receiver;
        auto handleIt = m_outHandles.find(job.handle);
        if (handleIt != m_outHandles.end()) {
            for (const auto& port : m_ports) {
                if (port.id == handleIt->second.portId && port.present) receiver = port.receiver;
            }
        }
        m_activeHandle = job.handle;
        lock.unlock();
        if (receiver) {
            if (job.header != nullptr) {
                receiver(job.header->lpData, job.header->dwBufferLength);
            } else {
                receiver(job.bytes.data(), job.bytes.size());
            }
        }
        lock.lock();
        if (job.header != nullptr) job.header->dwFlags = (job.header->dwFlags.load() & ~kQueuedFlags) | MHDR_DONE;
        m_activeHandle = 0;
        return true;
    }

    return DeliverInput(lock);
}

bool VirtualMidiService::DeliverInput(std::unique_lock<std::mutex>& lock) {
    return DeliverNext(m_inHandles, lock, m_activeHandle);
}

}  // namespace midi
