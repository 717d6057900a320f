#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "midi/midi_service.h"
#include "platform/sync.h"

namespace midi {

// The MIDI service on Windows: each operation is the system's MIDI function of
// the same name (winmm), and its result code is passed through as it is. What
// this layer adds is the one thing the two sides do not share: the buffer
// header. Each of the port layer's headers gets a system header of its own
// (prepared, added and unprepared with it); the flags and byte counts the
// system writes into its header are copied into the port layer's before the
// port's callback runs or its send is seen done. An input header points at the
// caller's buffer. An output header points at a buffer of its own, into which
// each send copies the caller's bytes: a driver that sends a message late (one
// that ignores a reset) sends what it was handed, never what the caller's
// buffer holds by then, and the caller may reuse its bytes as soon as the send
// is done or its handle closed. System headers handed back are kept for the
// next prepare, buffer and all, so that a send allocates nothing.
//
// A close keeps the port layer's promise that no header of the handle is
// touched once it has returned: where the system still holds a message (a send
// given up on), the close resets the port, waits for the message to be handed
// back, unprepares it and closes again.
class WinMmService : public MidiService {
public:
    WinMmService();
    ~WinMmService() override;
    WinMmService(const WinMmService&) = delete;
    WinMmService& operator=(const WinMmService&) = delete;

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

    struct SystemHeader;  // the system's header beside one of ours
    struct InputContext;  // what the system's input callback is given

    // How long a close waits for the system to hand back the messages that a
    // reset has cut (real milliseconds). The system does it at once; one that
    // does not within this keeps its handle and the headers it holds.
    static constexpr int64_t kHandBackTimeoutMs = 1000;

private:
    SystemHeader* Shadow(MIDIHDR* header);
    // A fresh system header for one of ours, prepared on `handle`.
    SystemHeader* AddShadow(MidiHandle handle, MIDIHDR* header);
    void DropShadow(MIDIHDR* header);
    // Once a handle is closed its headers are the caller's again, whether or not
    // they were unprepared: their system headers go with it. Where the system may
    // still hold them (it would not close the handle), they stay, cut loose.
    void DropShadowsOf(MidiHandle handle, bool systemMayHold);
    std::vector<std::unique_ptr<SystemHeader>> TakeShadowsOf(MidiHandle handle);
    // Keeps a system header for the next prepare (or frees it), or, while the
    // system may hold it, cuts it loose from ours and keeps it until its handle
    // has closed.
    void Retire(std::unique_ptr<SystemHeader> shadow, bool systemMayHold);
    // A handle closed: the system holds none of its headers any more, and they
    // are freed (`free`), or a close failed for good and they are let go of,
    // never freed.
    void FreeCutLooseOf(MidiHandle handle, bool free);
    // Unprepares the headers of the handle that the system has handed back
    // (only those cut loose, or all).
    void UnprepareHandedBack(MidiHandle handle, bool cutLooseOnly);
    bool AnyQueued(MidiHandle handle);
    MidiResult ResetAndClose(MidiHandle handle);

    using Shadows = std::vector<std::unique_ptr<SystemHeader>>;
    // The system header linked to `header`, or end; m_mutex held.
    Shadows::iterator FindLocked(MIDIHDR* header);

    platform::Mutex m_mutex;  // the lists and the map
    // One for each header of ours that has been prepared and not yet
    // unprepared (a few: a port has one or two at a time).
    Shadows m_headers;
    // System headers cut loose from ours while the system may still hold them:
    // a close that was refused is made again later (the port layer does), and
    // it waits for these, unprepares them and frees them once it succeeds.
    Shadows m_cutLoose;
    // System headers the system has handed back and that are unprepared, kept
    // for the next prepare with their buffers.
    static constexpr size_t kSpareHeaders = 4;
    Shadows m_spare;
    std::map<MidiHandle, std::unique_ptr<InputContext>> m_inputs;
};

}  // namespace midi
