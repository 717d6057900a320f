/*
 * Runs a MIDI service in memory, where a peer in the same process adds ports, receives what the
 * host sends and plays input to it. Sends become entries in m_outJobs and peer input becomes
 * entries in m_timedInput; the service thread takes both off again through ServiceWork. Ports,
 * open handles and both queues share the lock of the base class, and whoever adds work wakes the
 * thread afterwards.
 */
#include "midi/virtual/virtual_midi_service.h"

#include <algorithm>

#include "platform/clock.h"

namespace midi {

VirtualMidiService::VirtualMidiService(Completion mode) : m_mode(mode) {
    // The base's service thread gets two hooks: one does a piece of work, the other tells when
    // timed input next falls due.
    StartService([this](std::unique_lock<platform::Mutex>& lock) { return ServiceWork(lock); },
                 [this] { return NextDue(); });
}

// Shutdown has to run here and not in the base destructor: the hooks use this class's queues and
// ports, which are already destroyed by the time the base destructor runs.
VirtualMidiService::~VirtualMidiService() { Shutdown(); }

// ---------------------------------------------------------------- peer side

int VirtualMidiService::AddOutputPort(const std::string& name, PeerReceiver receiver) {
    TimedPeerReceiver timed;
    // An empty receiver must stay empty. Wrapped in the lambda it would look callable to
    // RunOutJob, and calling it would throw std::bad_function_call.
    if (receiver) {
        timed = [plain = std::move(receiver)](const uint8_t* bytes, size_t length,
                                               std::chrono::steady_clock::time_point) { plain(bytes, length); };
    }
    return AddTimedOutputPort(name, std::move(timed));
}

int VirtualMidiService::AddTimedOutputPort(const std::string& name, TimedPeerReceiver receiver) {
    std::lock_guard<platform::Mutex> lock(Lock());
    m_ports.push_back(Port{m_nextPortId, true, name, std::move(receiver)});
    // Ids only count up and removed ports keep their entry, so an id held by an open handle or a
    // queued job never comes to mean another port.
    return m_nextPortId++;
}

int VirtualMidiService::AddInputPort(const std::string& name) {
    std::lock_guard<platform::Mutex> lock(Lock());
    m_ports.push_back(Port{m_nextPortId, false, name, nullptr});
    return m_nextPortId++;
}

void VirtualMidiService::RemovePort(int portId) {
    std::unique_lock<platform::Mutex> lock(Lock());
    for (auto& port : m_ports) {
        // The entry is only marked absent. Later ports of the same direction move down one index,
        // while a handle still open on this port gets MMSYSERR_ERROR from Send.
        if (port.id == portId) port.present = false;
    }
    for (const auto& [handle, port] : m_openPorts) {
        if (port == portId) DropPendingLocked(handle);
    }
    // Sends already queued for the port go nowhere, but still complete. A
    // delivery under way may still be in the peer's receiver: once this returns,
    // the receiver is no longer called and its owner may go.
    lock.unlock();
    Wake();
    lock.lock();
    WaitNothingRunning(lock);
}

void VirtualMidiService::SendToHost(int inputPortId, std::vector<uint8_t> bytes, int64_t delayMs) {
    if (bytes.empty()) return;
    {
        std::lock_guard<platform::Mutex> lock(Lock());
        // The sequence number, taken under the lock, keeps messages with the same due time in the
        // order they were sent.
        m_timedInput.push_back(
            TimedInput{platform::Clock::Deadline(delayMs), m_inputSequence++, inputPortId, std::move(bytes)});
    }
    Wake();
}

// ---------------------------------------------------------------- test controls

void VirtualMidiService::SetOutputStalled(bool stalled) {
    {
        std::lock_guard<platform::Mutex> lock(Lock());
        m_stalled = stalled;
    }
    Wake();
}

bool VirtualMidiService::WaitIdle(int64_t ms) {
    std::unique_lock<platform::Mutex> lock(Lock());
    // A stalled output would never drain, so its queued sends don't count as work to wait for;
    // timed input still does.
    return WaitProgress(lock, platform::Clock::Deadline(ms),
                        [this] { return (m_stalled || m_outJobs.empty()) && m_timedInput.empty(); });
}

// ---------------------------------------------------------------- ports

const VirtualMidiService::Port* VirtualMidiService::PortAt(bool isOutput, unsigned index) const {
    // The index counts only present ports of one direction. With output A, input B and output C,
    // output 1 is C; once A is removed, C is output 0. The pointer leads into m_ports, so callers
    // hold the lock while they use it.
    unsigned i = 0;
    for (const auto& port : m_ports) {
        if (port.isOutput != isOutput || !port.present) continue;
        if (i++ == index) return &port;
    }
    return nullptr;
}

bool VirtualMidiService::Present(int portId) const {
    return std::any_of(m_ports.begin(), m_ports.end(), [&](const Port& p) { return p.id == portId && p.present; });
}

unsigned VirtualMidiService::CountPorts(Direction direction) {
    std::lock_guard<platform::Mutex> lock(Lock());
    const bool isOutput = direction == Direction::Out;
    return static_cast<unsigned>(std::count_if(m_ports.begin(), m_ports.end(), [&](const Port& p) {
        return p.isOutput == isOutput && p.present;
    }));
}

MidiResult VirtualMidiService::PortName(Direction direction, unsigned index, std::string* name) {
    std::lock_guard<platform::Mutex> lock(Lock());
    const Port* port = PortAt(direction == Direction::Out, index);
    if (port == nullptr) return MMSYSERR_BADDEVICEID;
    *name = port->name;
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::Claim(bool isOutput, unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) {
    std::lock_guard<platform::Mutex> lock(Lock());
    const Port* port = PortAt(isOutput, index);
    if (port == nullptr) return MMSYSERR_BADDEVICEID;
    // A port is open to one handle at a time.
    for (const auto& entry : m_openPorts) {
        if (entry.second == port->id) return MMSYSERR_ALLOCATED;
    }
    // Check and entry happen under one lock, so two opens can't both get the port. The entry holds
    // the port's id because its index may shift while it is open.
    m_openPorts.emplace(handle, port->id);
    *link = std::make_unique<PortLink>(port->id);
    return MMSYSERR_NOERROR;
}

MidiResult VirtualMidiService::OpenInput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) {
    return Claim(false, index, handle, link);
}

void VirtualMidiService::CloseInput(MidiHandle handle, std::unique_ptr<Link>) {
    std::lock_guard<platform::Mutex> lock(Lock());
    m_openPorts.erase(handle);
}

MidiResult VirtualMidiService::OpenOutput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) {
    return Claim(true, index, handle, link);
}

void VirtualMidiService::CloseOutput(MidiHandle handle, std::unique_ptr<Link>) {
    std::lock_guard<platform::Mutex> lock(Lock());
    m_openPorts.erase(handle);
    // Sends still queued are dropped: once the close returns no header is touched.
    for (auto it = m_outJobs.begin(); it != m_outJobs.end();) {
        if (it->handle == handle) {
            // A dropped send leaves the queue without MHDR_DONE, since it was never delivered.
            // Jobs with a null header own a copy of their bytes and have no flags to reset.
            if (it->header != nullptr) it->header->dwFlags = it->header->dwFlags.load() & ~MHDR_INQUEUE;
            it = m_outJobs.erase(it);
        } else {
            ++it;
        }
    }
}

MidiResult VirtualMidiService::Send(MidiHandle handle, Link& link, MIDIHDR* header) {
    const int portId = static_cast<PortLink&>(link).portId;
    {
        std::lock_guard<platform::Mutex> lock(Lock());
        if (!Present(portId)) return MMSYSERR_ERROR;  // the device is gone
        const uint32_t flags = header->dwFlags.load();
        // In this mode the header is finished before Send returns and the caller may reuse its
        // buffer at once, so the job takes a copy of the bytes. The null header tells RunOutJob to
        // read that copy and leave the flags alone.
        if (m_mode == Completion::BeforeReturn) {
            m_outJobs.push_back(OutJob{handle, portId, nullptr,
                                       std::vector<uint8_t>(header->lpData, header->lpData + header->dwBufferLength),
                                       platform::Clock::Now()});
            header->dwFlags = (flags & ~MHDR_INQUEUE) | MHDR_DONE;
        } else {
            // Here the job points at the caller's header, which must stay valid until MHDR_DONE is
            // set or the output is closed. The flags change under the lock, before the service
            // thread can take the job and complete it.
            header->dwFlags = (flags & ~MHDR_DONE) | MHDR_INQUEUE;
            m_outJobs.push_back(OutJob{handle, portId, header, {}, platform::Clock::Now()});
        }
    }
    Wake();
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------- service thread

std::chrono::steady_clock::time_point VirtualMidiService::NextDue() const {
    // With no timed input the result is the latest possible time, meaning nothing is due. Output
    // jobs have no due time; Send wakes the thread for them.
    auto next = std::chrono::steady_clock::time_point::max();
    for (const auto& t : m_timedInput) next = std::min(next, t.due);
    return next;
}

bool VirtualMidiService::ServiceWork(std::unique_lock<platform::Mutex>& lock) {
    // Does at most one piece of work per call and returns whether it did any. Due input goes
    // first, and an output job runs only when there is none.
    return DeliverTimedInput() || RunOutJob(lock);
}

// Timed input that is due goes to every started handle of its port, oldest first.
bool VirtualMidiService::DeliverTimedInput() {
    const auto now = platform::Clock::Now();
    // The queue is unsorted, so the earliest entry is searched for each time. Of two entries due
    // at the same moment with sequences 4 and 5, 4 is delivered first.
    auto due = std::min_element(m_timedInput.begin(), m_timedInput.end(), [](const auto& a, const auto& b) {
        return a.due < b.due || (a.due == b.due && a.sequence < b.sequence);
    });
    if (due == m_timedInput.end() || due->due > now) return false;
    if (Present(due->portId)) {
        for (const auto& [handle, port] : m_openPorts) {
            if (port == due->portId) ArrivedLocked(handle, due->bytes);
        }
    }
    // The entry goes even if its port was removed or nobody has it open: late input is lost, not
    // kept for a later open.
    m_timedInput.erase(due);
    return true;
}

bool VirtualMidiService::RunOutJob(std::unique_lock<platform::Mutex>& lock) {
    // While stalled, jobs stay queued and their headers keep MHDR_INQUEUE.
    if (m_stalled || m_outJobs.empty()) return false;
    // The job is moved out and the receiver copied, so the delivery doesn't depend on m_outJobs or
    // m_ports, which other threads may change meanwhile.
    OutJob job = std::move(m_outJobs.front());
    m_outJobs.pop_front();
    TimedPeerReceiver receiver;
    for (const auto& port : m_ports) {
        // For a port that has been removed the receiver stays empty: nothing is delivered, but the
        // header below is still completed.
        if (port.id == job.portId && port.present) receiver = port.receiver;
    }
    RunForHandle(lock, job.handle, [&] {
        if (receiver) {
            if (job.header != nullptr) {
                receiver(job.header->lpData, job.header->dwBufferLength, job.sentAt);
            } else {
                receiver(job.bytes.data(), job.bytes.size(), job.sentAt);
            }
        }
        // The flags change only after the receiver returns, because MHDR_DONE lets the caller
        // reuse the buffer that the receiver was reading.
        if (job.header != nullptr) job.header->dwFlags = (job.header->dwFlags.load() & ~MHDR_INQUEUE) | MHDR_DONE;
    });
    return true;
}

}  // namespace midi
