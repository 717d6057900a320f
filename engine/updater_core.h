#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/operation_events.h"
#include "engine/protocol_timing.h"
#include "engine/region_table.h"
#include "engine/worker_session.h"
#include "midi/midi_in_port.h"
#include "midi/midi_out_port.h"
#include "platform/thread.h"
#include "protocol/frame_sender.h"
#include "protocol/reply_dispatcher.h"
#include "protocol/reply_state.h"
#include "protocol/request_exchange.h"

// Everything of the main dialog that outlives one operation, without the window:
// the ports, the reply state, the receiver thread and the workers. A front end
// owns one and hears of each operation through OperationEvents; tests drive it
// directly.
class UpdaterCore {
public:
    UpdaterCore(midi::MidiService& service, OperationEvents& events);
    ~UpdaterCore();
    UpdaterCore(const UpdaterCore&) = delete;
    UpdaterCore& operator=(const UpdaterCore&) = delete;

    // --- dialog side (dialog thread) ---
    bool StartReceiver();
    // The handlers of "Execute" and "Version Check": busy check, open both ports,
    // start the worker. Refusals and ports that do not open are reported here.
    void OnExecute(int32_t outIndex, int32_t inIndex);
    void OnVersionCheck(int32_t outIndex, int32_t inIndex);
    // Closing: stop the receiver, close both ports, wake any waiting worker for
    // good. Nothing more reaches the device or the front end afterwards.
    void OnDestroy();
    // The first step of the close, from any thread (a signal's watcher): the
    // closing state is set and a waiting worker is woken; once this returns no
    // frame goes out (a send under way when it began has ended: done, or cut
    // short by closing the output). OnDestroy does the rest.
    void BeginClosing();
    bool WorkersFinished() const;
    void JoinReceiver();
    void JoinWorkers();
    bool Busy() const { return m_busy.load() != 0; }
    // Tests and releases with another table.
    void SetRegionTable(RegionTable table) { m_session.m_regions = table; }

    static unsigned ReceiverThreadProc(UpdaterCore* dialog);

    midi::MidiInPort m_midiIn;
    midi::MidiOutPort m_midiOut;
    FrameSender m_sender;
    ReplyState m_state;
    RequestExchange m_exchange;
    ReplyDispatcher m_dispatcher;
    std::atomic<int32_t> m_busy{0};
    std::atomic<int32_t> m_receiverRunning{0};

private:
    using Operation = OperationEvents::Operation;

    void StartOperation(Operation operation, int32_t outIndex, int32_t inIndex);
    bool Closing() const { return m_state.m_closing.load(); }

    WorkerSession m_session;
    platform::Thread m_receiverThread;
    std::vector<std::unique_ptr<platform::Thread>> m_workers;
};
