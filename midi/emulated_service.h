#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/input_delivery.h"
#include "midi/midi_service.h"
#include "platform/sync.h"

namespace midi {

// What every backend that emulates the service shares: the handles, the headers'
// flags, the buffers of each input, and the service thread on which input
// callbacks run. A backend adds only its ports: count, name, open, close and send.
//
// Locking: the hooks below are called without the service lock, unless their
// comment says otherwise; a backend may take the lock (Lock()) for state of its
// own. A backend's destructor calls Shutdown() first, while its hooks still exist.
class EmulatedService : public MidiService {
public:
    // Every operation, for the test controls.
    enum class Op {
        InGetDevCaps, OutGetDevCaps, InOpen, InReset, InPrepareHeader, InAddBuffer, InStart, InStop,
        InUnprepareHeader, InClose, OutOpen, OutClose, OutPrepareHeader, OutLongMsg, OutUnprepareHeader,
        Count
    };

    ~EmulatedService() override;
    EmulatedService(const EmulatedService&) = delete;
    EmulatedService& operator=(const EmulatedService&) = delete;

    // --- test controls ---
    // The next `times` calls of the operation fail with MMSYSERR_ERROR.
    void FailOperation(Op op, unsigned times = ~0u);
    unsigned CallCount(Op op) const;
    // Input messages that the service itself dropped because an input held as
    // much as the input limits allow (its callbacks fell behind), all handles.
    uint64_t DroppedInputCount() const;
    // While held, what arrives is kept but not handed to the callbacks, as by a
    // service thread that falls behind.
    void HoldInputDelivery(bool hold);

    // --- MidiService ---
    unsigned InGetNumDevs() override;
    unsigned OutGetNumDevs() override;
    MidiResult InGetDevCaps(unsigned index, MidiCaps* caps) override;
    MidiResult OutGetDevCaps(unsigned index, MidiCaps* caps) override;
    MidiResult InOpen(MidiHandle* handle, unsigned index, MidiInProc callback, uintptr_t instance) override;
    MidiResult InReset(MidiHandle handle) override;
    MidiResult InPrepareHeader(MidiHandle handle, MIDIHDR* header) override;
    MidiResult InAddBuffer(MidiHandle handle, MIDIHDR* header) override;
    MidiResult InStart(MidiHandle handle) override;
    MidiResult InStop(MidiHandle handle) override;
    MidiResult InUnprepareHeader(MidiHandle handle, MIDIHDR* header) override;
    MidiResult InClose(MidiHandle handle) override;
    MidiResult OutOpen(MidiHandle* handle, unsigned index) override;
    MidiResult OutClose(MidiHandle handle) override;
    MidiResult OutPrepareHeader(MidiHandle handle, MIDIHDR* header) override;
    MidiResult OutLongMsg(MidiHandle handle, MIDIHDR* header) override;
    MidiResult OutUnprepareHeader(MidiHandle handle, MIDIHDR* header) override;
    uint64_t InPendingCount(MidiHandle handle) override;
    bool InGetPlace(unsigned index, PortPlace* place) override { return PlaceOf(Direction::In, index, place); }
    bool OutGetPlace(unsigned index, PortPlace* place) override { return PlaceOf(Direction::Out, index, place); }

protected:
    enum class Direction { In, Out };
    // A backend's own state of one open port.
    struct Link {
        virtual ~Link() = default;
    };

    EmulatedService() = default;
    // Further work of the service thread, lock held: true when some was done.
    using ServiceStep = std::function<bool(std::unique_lock<platform::Mutex>&)>;
    // When the service thread next has such work, at the latest; lock held.
    using NextServiceTime = std::function<std::chrono::steady_clock::time_point()>;
    // Starts the service thread; the last step of a backend's constructor. The
    // thread calls no virtual function: a subclass's destructor may be under way
    // while it runs, until Shutdown() has ended it.
    void StartService(ServiceStep step = nullptr, NextServiceTime next = nullptr);
    // Closes every open handle through the hooks, then ends the service thread.
    void Shutdown();

    // --- the backend's part ---
    // Counts the ports anew; names refer to this count until the next one.
    virtual unsigned CountPorts(Direction direction) = 0;
    virtual MidiResult PortName(Direction direction, unsigned index, std::string* name) = 0;
    // Where the port of the last count is; a backend that cannot tell keeps false.
    virtual bool PlaceOf(Direction /*direction*/, unsigned /*index*/, PortPlace* /*place*/) { return false; }
    // Input arrives through Arrived(handle, ...) from the open on.
    virtual MidiResult OpenInput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) = 0;
    // Once this returns, Arrived is not called for the handle.
    virtual void CloseInput(MidiHandle handle, std::unique_ptr<Link> link) = 0;
    virtual MidiResult OpenOutput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) = 0;
    // Once this returns, and the output work under way for the handle has ended
    // (see RunForHandle), no header of the handle is touched.
    virtual void CloseOutput(MidiHandle handle, std::unique_ptr<Link> link) = 0;
    // Called on the thread that owns the handle, with the header prepared and a
    // length of at least one byte; sets MHDR_DONE now or later.
    virtual MidiResult Send(MidiHandle handle, Link& link, MIDIHDR* header) = 0;

    // --- for the backend ---
    platform::Mutex& Lock() const { return m_mutex; }
    // A message arrived for an input handle (kept only while it is started).
    void Arrived(MidiHandle handle, std::vector<uint8_t> bytes);
    void ArrivedLocked(MidiHandle handle, std::vector<uint8_t> bytes);
    // What has arrived for the handle and is not in a buffer yet is dropped; lock held.
    void DropPendingLocked(MidiHandle handle);
    // Runs `work` outside the lock as work of the handle: a close of the handle
    // waits until it has ended. Service thread only.
    template <typename Work>
    void RunForHandle(std::unique_lock<platform::Mutex>& lock, MidiHandle handle, Work&& work) {
        m_activeHandle = handle;
        lock.unlock();
        work();
        lock.lock();
        m_activeHandle = 0;
    }
    // The service thread has work; lock not held.
    void Wake() { m_wake.notify_all(); }
    // Waits (lock held) until `done` holds after some service-thread step, or the time is up.
    template <typename Done>
    bool WaitProgress(std::unique_lock<platform::Mutex>& lock, std::chrono::steady_clock::time_point until, Done done) {
        return m_progress.wait_until(lock, until, [&] { return m_activeHandle == 0 && !HasInputWork() && done(); });
    }
    // Waits until no work of the handle runs on the service thread.
    void WaitNoCallback(std::unique_lock<platform::Mutex>& lock, MidiHandle handle);
    // Waits until no callback or output work runs on the service thread.
    void WaitNothingRunning(std::unique_lock<platform::Mutex>& lock);
    bool OnServiceThread() const { return std::this_thread::get_id() == m_serviceThreadId; }

private:
    struct InHandle {
        InputDelivery delivery;
        std::unique_ptr<Link> link;
    };

    bool ShouldFail(Op op);  // counts the call; lock held
    bool ShouldFailNow(Op op);
    MidiResult GetCaps(Direction direction, unsigned index, MidiCaps* caps);
    bool HasInputWork() const;
    void ServiceLoop(const ServiceStep& step, const NextServiceTime& next);

    mutable platform::Mutex m_mutex;
    platform::ConditionVariable m_wake;      // work for the service thread
    platform::ConditionVariable m_progress;  // a step of the service thread ended
    std::map<MidiHandle, InHandle> m_inHandles;
    std::map<MidiHandle, std::unique_ptr<Link>> m_outHandles;
    MidiHandle m_nextHandle = 0x100;
    MidiHandle m_activeHandle = 0;  // the handle whose callback or output work is running
    bool m_quit = false;
    bool m_holdInput = false;
    uint64_t m_droppedInput = 0;
    unsigned m_failures[static_cast<int>(Op::Count)] = {};
    unsigned m_calls[static_cast<int>(Op::Count)] = {};
    std::thread::id m_serviceThreadId;
    std::thread m_thread;
};

}  // namespace midi
