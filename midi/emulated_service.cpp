/*
 * Carries out the MIDI service calls on handles kept in two maps and leaves the ports themselves
 * to the backend's hooks. What arrives goes through Arrived into the handle's InputDelivery and
 * wakes the service thread, whose loop hands it on to the callback. One mutex guards the maps and
 * counters, and m_activeHandle names the handle whose work is running, so that a reset or close
 * can wait on m_progress until it has ended. An input with buffers queued must be reset before it
 * is closed, since InClose refuses it otherwise.
 */
#include "midi/emulated_service.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstring>

namespace midi {

EmulatedService::~EmulatedService() {
    // A backend has called Shutdown(); this only guards against one that did not.
    {
        // The lock is released before the join: the service thread needs it to see m_quit and
        // leave its loop. After Shutdown() the thread is no longer joinable and the join is
        // skipped.
        std::lock_guard<platform::Mutex> lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void EmulatedService::StartService(ServiceStep step, NextServiceTime next) {
    // The lambda owns both functions, so the references that ServiceLoop takes stay valid for as
    // long as the thread runs.
    m_thread = std::thread([this, step = std::move(step), next = std::move(next)] { ServiceLoop(step, next); });
    std::lock_guard<platform::Mutex> lock(m_mutex);
    m_serviceThreadId = m_thread.get_id();
}

void EmulatedService::Shutdown() {
    // Ports first (their callbacks end with them), then the service thread.
    std::vector<MidiHandle> ins;
    std::vector<MidiHandle> outs;
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        // The handles are copied out because the close calls take the lock themselves and erase
        // from these maps.
        for (const auto& entry : m_inHandles) ins.push_back(entry.first);
        for (const auto& entry : m_outHandles) outs.push_back(entry.first);
        // Failures still set by a test are cleared, or the calls below would return early and
        // leave their ports open.
        m_failures[static_cast<int>(Op::InReset)] = 0;
        m_failures[static_cast<int>(Op::InClose)] = 0;
        m_failures[static_cast<int>(Op::OutClose)] = 0;
    }
    for (MidiHandle handle : ins) {
        // The reset hands back the queued buffers; with them still queued, InClose would answer
        // MIDIERR_STILLPLAYING.
        InReset(handle);
        InClose(handle);
    }
    for (MidiHandle handle : outs) OutClose(handle);
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        m_quit = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

// ---------------------------------------------------------------- test controls

void EmulatedService::FailOperation(Op op, unsigned times) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    // Replaces what was left of an earlier count; 0 lets the operation succeed again.
    m_failures[static_cast<int>(op)] = times;
}

void EmulatedService::HoldInputDelivery(bool hold) {
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        m_holdInput = hold;
    }
    // Matters when the hold ends: the service thread may be asleep with a backlog to deliver.
    m_wake.notify_all();
}

unsigned EmulatedService::CallCount(Op op) const {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    return m_calls[static_cast<int>(op)];
}

uint64_t EmulatedService::DroppedInputCount() const {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    return m_droppedInput;
}

// Counts the call whether or not it is made to fail. With a count of 2, the next two calls fail
// and the third goes through, while m_calls has risen by 3. The value ~0u is not counted down, so
// it fails until FailOperation sets another.
bool EmulatedService::ShouldFail(Op op) {
    const int i = static_cast<int>(op);
    ++m_calls[i];
    if (m_failures[i] == 0) return false;
    if (m_failures[i] != ~0u) --m_failures[i];
    return true;
}

bool EmulatedService::ShouldFailNow(Op op) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    return ShouldFail(op);
}

// ---------------------------------------------------------------- port lists

unsigned EmulatedService::InGetNumDevs() { return CountPorts(Direction::In); }
// The two port counts have no Op, so they are neither counted nor made to fail.
unsigned EmulatedService::OutGetNumDevs() { return CountPorts(Direction::Out); }

MidiResult EmulatedService::GetCaps(Direction direction, unsigned index, MidiCaps* caps) {
    if (ShouldFailNow(direction == Direction::In ? Op::InGetDevCaps : Op::OutGetDevCaps)) return MMSYSERR_ERROR;
    std::string name;
    const MidiResult result = PortName(direction, index, &name);
    if (result != MMSYSERR_NOERROR) return result;
    // The zero fill and the copy limit of one byte less than the field keep the name terminated; a
    // longer name loses its tail.
    std::memset(caps->szPname, 0, sizeof caps->szPname);
    std::memcpy(caps->szPname, name.data(), std::min(name.size(), sizeof caps->szPname - 1));
    return MMSYSERR_NOERROR;
}

MidiResult EmulatedService::InGetDevCaps(unsigned index, MidiCaps* caps) {
    return GetCaps(Direction::In, index, caps);
}

MidiResult EmulatedService::OutGetDevCaps(unsigned index, MidiCaps* caps) {
    return GetCaps(Direction::Out, index, caps);
}

// ---------------------------------------------------------------- input

MidiResult EmulatedService::InOpen(MidiHandle* handle, unsigned index, MidiInProc callback, uintptr_t instance) {
    MidiHandle h;
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        if (ShouldFail(Op::InOpen)) return MMSYSERR_ERROR;
        if (callback == nullptr) return MMSYSERR_ERROR;
        // The handle exists (not started, so it keeps nothing) while the port opens.
        h = m_nextHandle++;
        m_inHandles.emplace(h, InHandle{InputDelivery(callback, instance), nullptr});
    }
    std::unique_ptr<Link> link;
    // Called without the lock because the backend may already deliver through Arrived, which takes
    // it. On failure the entry is removed again and `*handle` is left as it was.
    const MidiResult result = OpenInput(index, h, &link);
    std::lock_guard<platform::Mutex> lock(m_mutex);
    if (result != MMSYSERR_NOERROR) {
        m_inHandles.erase(h);
        return result;
    }
    m_inHandles.at(h).link = std::move(link);
    *handle = h;
    return MMSYSERR_NOERROR;
}

void EmulatedService::Arrived(MidiHandle handle, std::vector<uint8_t> bytes) {
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        ArrivedLocked(handle, std::move(bytes));
    }
    m_wake.notify_all();
}

// A message for a handle that is already gone is ignored and not counted. The delivery keeps its
// own drop count, so only the difference made by this push is added: from 5 to 6 adds 1. The
// service's total therefore outlives the handle.
void EmulatedService::ArrivedLocked(MidiHandle handle, std::vector<uint8_t> bytes) {
    auto it = m_inHandles.find(handle);
    if (it == m_inHandles.end()) return;
    InputDelivery& delivery = it->second.delivery;
    const uint64_t dropped = delivery.Dropped();
    delivery.Push(std::move(bytes));
    m_droppedInput += delivery.Dropped() - dropped;
}

uint64_t EmulatedService::InPendingCount(MidiHandle handle) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    auto it = m_inHandles.find(handle);
    return it == m_inHandles.end() ? 0 : it->second.delivery.PendingSysExCount();
}

void EmulatedService::DropPendingLocked(MidiHandle handle) {
    auto it = m_inHandles.find(handle);
    if (it != m_inHandles.end()) it->second.delivery.DropPending();
}

MidiResult EmulatedService::InReset(MidiHandle handle) {
    std::deque<MIDIHDR*> returned;
    const InputDelivery* delivery = nullptr;
    {
        std::unique_lock<platform::Mutex> lock(m_mutex);
        if (ShouldFail(Op::InReset)) return MMSYSERR_ERROR;
        auto it = m_inHandles.find(handle);
        if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
        // The wait releases the lock, but the iterator survives it: a std::map iterator stays
        // valid while other handles are added or erased. Only a close of this same handle would
        // invalidate it, so one must not run at the same time.
        WaitNoCallback(lock, handle);
        returned = it->second.delivery.Reset();
        delivery = &it->second.delivery;
    }
    // These callbacks run on the thread that called InReset, not on the service thread.
    delivery->GiveBack(handle, returned);  // outside the lock: the callback may call us
    return MMSYSERR_NOERROR;
}

MidiResult EmulatedService::InPrepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    if (ShouldFail(Op::InPrepareHeader)) return MMSYSERR_ERROR;
    if (m_inHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    return InputDelivery::Prepare(header);
}

MidiResult EmulatedService::InAddBuffer(MidiHandle handle, MIDIHDR* header) {
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        if (ShouldFail(Op::InAddBuffer)) return MMSYSERR_ERROR;
        auto it = m_inHandles.find(handle);
        if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
        const MidiResult result = it->second.delivery.AddBuffer(header);
        if (result != MMSYSERR_NOERROR) return result;
    }
    // A SysEx message may have been waiting for just this buffer.
    m_wake.notify_all();
    return MMSYSERR_NOERROR;
}

MidiResult EmulatedService::InStart(MidiHandle handle) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    if (ShouldFail(Op::InStart)) return MMSYSERR_ERROR;
    auto it = m_inHandles.find(handle);
    if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
    it->second.delivery.Start();
    return MMSYSERR_NOERROR;
}

MidiResult EmulatedService::InStop(MidiHandle handle) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    if (ShouldFail(Op::InStop)) return MMSYSERR_ERROR;
    auto it = m_inHandles.find(handle);
    if (it == m_inHandles.end()) return MMSYSERR_INVALHANDLE;
    it->second.delivery.Stop();
    return MMSYSERR_NOERROR;
}

MidiResult EmulatedService::InUnprepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    if (ShouldFail(Op::InUnprepareHeader)) return MMSYSERR_ERROR;
    if (m_inHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    return InputDelivery::Unprepare(header);
}

// Closes in two stages. Under the lock, the delivery is stopped and emptied and the link is taken
// out, so a second close finds no link and gets MMSYSERR_INVALHANDLE. The entry itself stays until
// the backend has closed the port and a running callback has ended; a message that arrives in
// between meets a stopped delivery and is discarded.
MidiResult EmulatedService::InClose(MidiHandle handle) {
    std::unique_ptr<Link> link;
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        if (ShouldFail(Op::InClose)) return MMSYSERR_ERROR;
        auto it = m_inHandles.find(handle);
        if (it == m_inHandles.end() || !it->second.link) return MMSYSERR_INVALHANDLE;
        if (it->second.delivery.HasBuffers()) return MIDIERR_STILLPLAYING;
        it->second.delivery.Stop();
        it->second.delivery.DropPending();
        link = std::move(it->second.link);
    }
    // Without the lock: the backend's own thread may be delivering, which takes it.
    CloseInput(handle, std::move(link));
    std::unique_lock<platform::Mutex> lock(m_mutex);
    WaitNoCallback(lock, handle);
    m_inHandles.erase(handle);
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------- output

MidiResult EmulatedService::OutOpen(MidiHandle* handle, unsigned index) {
    MidiHandle h;
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        if (ShouldFail(Op::OutOpen)) return MMSYSERR_ERROR;
        // The number is used up even if the port then fails to open, so a handle value is not
        // given out twice.
        h = m_nextHandle++;
    }
    std::unique_ptr<Link> link;
    const MidiResult result = OpenOutput(index, h, &link);
    if (result != MMSYSERR_NOERROR) return result;
    std::lock_guard<platform::Mutex> lock(m_mutex);
    m_outHandles.emplace(h, std::move(link));
    *handle = h;
    return MMSYSERR_NOERROR;
}

MidiResult EmulatedService::OutClose(MidiHandle handle) {
    std::unique_ptr<Link> link;
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        if (ShouldFail(Op::OutClose)) return MMSYSERR_ERROR;
        auto it = m_outHandles.find(handle);
        if (it == m_outHandles.end()) return MMSYSERR_INVALHANDLE;
        link = std::move(it->second);
        // Erased before the port closes, so later calls with this handle get MMSYSERR_INVALHANDLE.
        // The wait below then lets output work already under way for it finish.
        m_outHandles.erase(it);
    }
    CloseOutput(handle, std::move(link));
    std::unique_lock<platform::Mutex> lock(m_mutex);
    WaitNoCallback(lock, handle);
    return MMSYSERR_NOERROR;
}

MidiResult EmulatedService::OutPrepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    if (ShouldFail(Op::OutPrepareHeader)) return MMSYSERR_ERROR;
    if (m_outHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    // Clears a MHDR_DONE left from an earlier send, which would otherwise look like the end of the
    // next one.
    header->dwFlags = (header->dwFlags.load() & ~MHDR_DONE) | MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

MidiResult EmulatedService::OutLongMsg(MidiHandle handle, MIDIHDR* header) {
    Link* link = nullptr;
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        if (ShouldFail(Op::OutLongMsg)) return MMSYSERR_ERROR;
        auto it = m_outHandles.find(handle);
        if (it == m_outHandles.end()) return MMSYSERR_INVALHANDLE;
        if ((header->dwFlags.load() & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
        // A header still in the queue belongs to the send under way, so it must not be sent a
        // second time.
        if ((header->dwFlags.load() & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
        if (header->dwBufferLength == 0 || header->lpData == nullptr) return MMSYSERR_ERROR;
        link = it->second.get();
    }
    // Only the thread that owns the handle sends on it or closes it, so the link stays.
    return Send(handle, *link, header);
}

MidiResult EmulatedService::OutUnprepareHeader(MidiHandle handle, MIDIHDR* header) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    if (ShouldFail(Op::OutUnprepareHeader)) return MMSYSERR_ERROR;
    if (m_outHandles.count(handle) == 0) return MMSYSERR_INVALHANDLE;
    if ((header->dwFlags.load() & MHDR_INQUEUE) != 0) return MIDIERR_STILLPLAYING;
    header->dwFlags = header->dwFlags.load() & ~MHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------- service thread

void EmulatedService::WaitNoCallback(std::unique_lock<platform::Mutex>& lock, MidiHandle handle) {
    // Waiting here would never end: this thread itself has to return from the callback before
    // m_activeHandle changes.
    if (OnServiceThread()) return;  // called from inside a callback
    m_progress.wait(lock, [&] { return m_activeHandle != handle; });
}

void EmulatedService::WaitNothingRunning(std::unique_lock<platform::Mutex>& lock) {
    if (OnServiceThread()) return;
    // 0 means idle; it cannot be mistaken for a port, as handles count up from 0x100.
    m_progress.wait(lock, [&] { return m_activeHandle == 0; });
}

// Input that is held by HoldInputDelivery still counts as work, so WaitProgress goes on waiting
// for it. A SysEx message without a buffer does not count, since the service thread could do
// nothing with it.
bool EmulatedService::HasInputWork() const {
    return std::any_of(m_inHandles.begin(), m_inHandles.end(),
                       [](const auto& entry) { return entry.second.delivery.HasWork(); });
}

// Each round tries the backend's step first and delivers input only when the step did nothing.
// After a round that did some work the loop goes on without sleeping, so a backlog drains at once.
// m_quit is tested between rounds, and input still pending at that point is left undelivered.
void EmulatedService::ServiceLoop(const ServiceStep& step, const NextServiceTime& next) {
    std::unique_lock<platform::Mutex> lock(m_mutex);
    while (!m_quit) {
        const bool worked =
            (step && step(lock)) || (!m_holdInput && DeliverNext(m_inHandles, lock, m_activeHandle));
        // Sent even after an idle round, so that waiters test their conditions again.
        m_progress.notify_all();
        if (worked) continue;
        auto until = platform::Clock::RealDeadline(100);
        // An earlier time from the backend shortens the sleep; a later one does not lengthen it,
        // and the loop simply comes round again.
        if (next) until = std::min(until, next());
        m_wake.wait_until(lock, until);
    }
}

}  // namespace midi
