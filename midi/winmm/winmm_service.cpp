#include "midi/winmm/winmm_service.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/clock.h"

namespace midi {

// The message numbers and header flags of the port layer are the system's.
static_assert(MIM_DATA == 0x3C3 && MIM_LONGDATA == 0x3C4);
static_assert(MHDR_DONE == 0x1 && MHDR_PREPARED == 0x2 && MHDR_INQUEUE == 0x4);

namespace {
// Guards every system header's link to ours: the system's thread copies through
// it while a close may cut it, and a system header is freed only under it. Never
// destroyed: a system that ignores a reset may call back at any time.
platform::Mutex& LinkLock() {
    static platform::Mutex* const lock = new platform::Mutex;
    return *lock;
}
}  // namespace

struct WinMmService::SystemHeader {
    ::MIDIHDR system{};
    MIDIHDR* ours = nullptr;  // null once cut from the caller's header; LinkLock
    MidiHandle handle = 0;
    // An output message from midiOutLongMsg until the system hands it back (MOM_DONE).
    std::atomic<bool> queued{false};
    bool prepared = false;  // by the system, at our request
    // Output: the bytes of the message the system is handed, copied from the
    // caller's at each send. The system's header points at these from the
    // prepare on; they go with it, also when it is cut loose.
    std::vector<uint8_t> bytes;

    // Linked to one of ours, as a fresh header: pointing at its bytes, with the
    // system's fields cleared. The buffer keeps its room for the next send.
    void Link(MidiHandle owner, MIDIHDR* header) {
        system = ::MIDIHDR{};
        system.lpData = reinterpret_cast<LPSTR>(header->lpData);
        system.dwBufferLength = header->dwBufferLength;
        system.dwUser = reinterpret_cast<DWORD_PTR>(this);
        ours = header;
        handle = owner;
        queued = false;
        prepared = false;
    }
    // The system's header points at our own buffer, of the caller's length.
    // Only while unprepared: a prepared header's buffer is the system's to read.
    void PointAtOwnBytes(const MIDIHDR& header) {
        if (prepared) return;
        bytes.resize(header.dwBufferLength);
        system.lpData = header.lpData == nullptr ? nullptr : reinterpret_cast<LPSTR>(bytes.data());
        system.dwBufferLength = header.dwBufferLength;
    }
    // The system's flags and byte count into ours; LinkLock held.
    void CopyBackLocked() {
        if (ours == nullptr) return;
        ours->dwBytesRecorded = system.dwBytesRecorded;
        ours->dwFlags = system.dwFlags & (MHDR_DONE | MHDR_PREPARED | MHDR_INQUEUE);
    }
    void CopyBack() {
        std::lock_guard<platform::Mutex> lock(LinkLock());
        CopyBackLocked();
    }
};

struct WinMmService::InputContext {
    MidiInProc callback = nullptr;
    uintptr_t instance = 0;
};

namespace {

HMIDIIN In(MidiHandle handle) { return reinterpret_cast<HMIDIIN>(handle); }
HMIDIOUT Out(MidiHandle handle) { return reinterpret_cast<HMIDIOUT>(handle); }

// On the system's thread. A buffer comes back with MIM_LONGDATA, or with
// MIM_LONGERROR when it holds an unfinished SysEx: either way the port must get
// it back, so both reach the port as MIM_LONGDATA (a broken frame then fails its
// check there). MIM_OPEN, MIM_CLOSE and the rest are not passed on.
void CALLBACK OnInput(HMIDIIN handle, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2) {
    auto* context = reinterpret_cast<WinMmService::InputContext*>(instance);
    if (message == MIM_DATA) {
        context->callback(reinterpret_cast<MidiHandle>(handle), MIM_DATA, context->instance, param1, param2);
    } else if (message == MIM_LONGDATA || message == MIM_LONGERROR) {
        MIDIHDR* ours = nullptr;
        {
            std::lock_guard<platform::Mutex> lock(LinkLock());
            auto* shadow = reinterpret_cast<WinMmService::SystemHeader*>(reinterpret_cast<::MIDIHDR*>(param1)->dwUser);
            shadow->CopyBackLocked();
            ours = shadow->ours;
        }
        context->callback(reinterpret_cast<MidiHandle>(handle), MIM_LONGDATA, context->instance,
                          reinterpret_cast<uintptr_t>(ours), param2);
    }
}

// On the system's thread: a long message has gone out, or a reset cut it. Under
// the lock, so that its system header is not freed until this is over.
void CALLBACK OnOutput(HMIDIOUT, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
    if (message != MOM_DONE) return;
    std::lock_guard<platform::Mutex> lock(LinkLock());
    auto* shadow = reinterpret_cast<WinMmService::SystemHeader*>(reinterpret_cast<::MIDIHDR*>(param1)->dwUser);
    // Handed back before ours reads as done: once it does, the header may be sent again.
    shadow->queued = false;
    shadow->CopyBackLocked();
}

template <typename Caps>
void CopyName(const Caps& system, MidiCaps* caps) {
    std::memset(caps->szPname, 0, sizeof caps->szPname);
    std::memcpy(caps->szPname, system.szPname, sizeof system.szPname < sizeof caps->szPname ? sizeof system.szPname
                                                                                            : sizeof caps->szPname);
    caps->szPname[sizeof caps->szPname - 1] = '\0';
}

}  // namespace

// Room for the headers of a port or two, so that linking one allocates nothing.
WinMmService::WinMmService() {
    m_headers.reserve(8);
    m_spare.reserve(kSpareHeaders);
}

// A system that never closed a handle may still write into its cut-loose
// headers: those are never freed.
WinMmService::~WinMmService() {
    for (auto& shadow : m_cutLoose) (void)shadow.release();
}

// ---------------------------------------------------------------- headers

WinMmService::Shadows::iterator WinMmService::FindLocked(MIDIHDR* header) {
    return std::find_if(m_headers.begin(), m_headers.end(),
                        [header](const std::unique_ptr<SystemHeader>& shadow) { return shadow->ours == header; });
}

WinMmService::SystemHeader* WinMmService::Shadow(MIDIHDR* header) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    auto it = FindLocked(header);
    return it == m_headers.end() ? nullptr : it->get();
}

WinMmService::SystemHeader* WinMmService::AddShadow(MidiHandle handle, MIDIHDR* header) {
    std::unique_ptr<SystemHeader> replaced;
    SystemHeader* raw = nullptr;
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        std::unique_ptr<SystemHeader> shadow;
        if (m_spare.empty()) {
            shadow = std::make_unique<SystemHeader>();
        } else {
            shadow = std::move(m_spare.back());
            m_spare.pop_back();
        }
        shadow->Link(handle, header);
        raw = shadow.get();
        auto it = FindLocked(header);
        if (it == m_headers.end()) {
            m_headers.push_back(std::move(shadow));
        } else {
            replaced = std::exchange(*it, std::move(shadow));
        }
    }
    if (replaced != nullptr) Retire(std::move(replaced), false);
    return raw;
}

// Decided under the link lock, so that a callback still copying through it ends first.
void WinMmService::Retire(std::unique_ptr<SystemHeader> shadow, bool systemMayHold) {
    bool handedBack = false;
    {
        std::lock_guard<platform::Mutex> link(LinkLock());
        handedBack = !systemMayHold && !shadow->queued.load();
        // Where the system may still write into it: cut loose from ours, which
        // is no longer in any queue.
        if (!handedBack && shadow->ours != nullptr) {
            shadow->ours->dwFlags = shadow->ours->dwFlags.load() & ~MHDR_INQUEUE;
        }
        shadow->ours = nullptr;
    }
    std::lock_guard<platform::Mutex> lock(m_mutex);
    if (!handedBack) {
        m_cutLoose.push_back(std::move(shadow));
    } else if (m_spare.size() < kSpareHeaders) {
        m_spare.push_back(std::move(shadow));
    }
}

void WinMmService::FreeCutLooseOf(MidiHandle handle, bool free) {
    std::vector<std::unique_ptr<SystemHeader>> gone;
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        for (auto it = m_cutLoose.begin(); it != m_cutLoose.end();) {
            if ((*it)->handle == handle) {
                gone.push_back(std::move(*it));
                it = m_cutLoose.erase(it);
            } else {
                ++it;
            }
        }
    }
    std::lock_guard<platform::Mutex> link(LinkLock());
    for (auto& shadow : gone) {
        // One whose MOM_DONE has not come is never freed: the callback may still come.
        if (!free || shadow->queued.load()) (void)shadow.release();
    }
    gone.clear();
}

void WinMmService::DropShadow(MIDIHDR* header) {
    std::unique_ptr<SystemHeader> gone;
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        auto it = FindLocked(header);
        if (it == m_headers.end()) return;
        gone = std::move(*it);
        m_headers.erase(it);
    }
    Retire(std::move(gone), false);
}

std::vector<std::unique_ptr<WinMmService::SystemHeader>> WinMmService::TakeShadowsOf(MidiHandle handle) {
    Shadows taken;
    std::lock_guard<platform::Mutex> lock(m_mutex);
    for (auto it = m_headers.begin(); it != m_headers.end();) {
        if ((*it)->handle == handle) {
            taken.push_back(std::move(*it));
            it = m_headers.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}

void WinMmService::DropShadowsOf(MidiHandle handle, bool systemMayHold) {
    for (auto& shadow : TakeShadowsOf(handle)) Retire(std::move(shadow), systemMayHold);
}

bool WinMmService::AnyQueued(MidiHandle handle) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    const auto queuedOnHandle = [handle](const std::unique_ptr<SystemHeader>& shadow) {
        return shadow->handle == handle && shadow->queued.load();
    };
    return std::any_of(m_headers.begin(), m_headers.end(), queuedOnHandle) ||
           std::any_of(m_cutLoose.begin(), m_cutLoose.end(), queuedOnHandle);
}

namespace {
// For a header this layer has no system header for (never prepared here, or its
// handle closed): the system answers for itself on an unprepared header.
::MIDIHDR Unprepared(MIDIHDR* header) {
    ::MIDIHDR system{};
    system.lpData = reinterpret_cast<LPSTR>(header->lpData);
    system.dwBufferLength = header->dwBufferLength;
    return system;
}
}  // namespace

// ---------------------------------------------------------------- lists

unsigned WinMmService::InGetNumDevs() { return midiInGetNumDevs(); }
unsigned WinMmService::OutGetNumDevs() { return midiOutGetNumDevs(); }

MidiResult WinMmService::InGetDevCaps(unsigned index, MidiCaps* caps) {
    MIDIINCAPSA system{};
    const MMRESULT result = midiInGetDevCapsA(index, &system, sizeof system);
    if (result == MMSYSERR_NOERROR) CopyName(system, caps);
    return result;
}

MidiResult WinMmService::OutGetDevCaps(unsigned index, MidiCaps* caps) {
    MIDIOUTCAPSA system{};
    const MMRESULT result = midiOutGetDevCapsA(index, &system, sizeof system);
    if (result == MMSYSERR_NOERROR) CopyName(system, caps);
    return result;
}

// ---------------------------------------------------------------- input

MidiResult WinMmService::InOpen(MidiHandle* handle, unsigned index, MidiInProc callback, uintptr_t instance) {
    auto context = std::make_unique<InputContext>();
    context->callback = callback;
    context->instance = instance;
    HMIDIIN system = nullptr;
    const MMRESULT result = midiInOpen(&system, index, reinterpret_cast<DWORD_PTR>(&OnInput),
                                       reinterpret_cast<DWORD_PTR>(context.get()), CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) return result;
    *handle = reinterpret_cast<MidiHandle>(system);
    std::lock_guard<platform::Mutex> lock(m_mutex);
    m_inputs[*handle] = std::move(context);
    return MMSYSERR_NOERROR;
}

MidiResult WinMmService::InReset(MidiHandle handle) { return midiInReset(In(handle)); }
MidiResult WinMmService::InStart(MidiHandle handle) { return midiInStart(In(handle)); }
MidiResult WinMmService::InStop(MidiHandle handle) { return midiInStop(In(handle)); }

MidiResult WinMmService::InPrepareHeader(MidiHandle handle, MIDIHDR* header) {
    SystemHeader* shadow = Shadow(header);
    if (shadow == nullptr || shadow->handle != handle) shadow = AddShadow(handle, header);
    const MMRESULT result = midiInPrepareHeader(In(handle), &shadow->system, sizeof shadow->system);
    shadow->CopyBack();
    return result;
}

MidiResult WinMmService::InAddBuffer(MidiHandle handle, MIDIHDR* header) {
    SystemHeader* shadow = Shadow(header);
    if (shadow == nullptr || shadow->handle != handle) {
        ::MIDIHDR system = Unprepared(header);
        return midiInAddBuffer(In(handle), &system, sizeof system);
    }
    // Before the call: the system may hand the buffer back before it returns.
    header->dwFlags = (header->dwFlags.load() & ~MHDR_DONE) | MHDR_INQUEUE;
    const MMRESULT result = midiInAddBuffer(In(handle), &shadow->system, sizeof shadow->system);
    if (result != MMSYSERR_NOERROR) shadow->CopyBack();
    return result;
}

MidiResult WinMmService::InUnprepareHeader(MidiHandle handle, MIDIHDR* header) {
    SystemHeader* shadow = Shadow(header);
    if (shadow == nullptr || shadow->handle != handle) {
        ::MIDIHDR system = Unprepared(header);
        return midiInUnprepareHeader(In(handle), &system, sizeof system);
    }
    const MMRESULT result = midiInUnprepareHeader(In(handle), &shadow->system, sizeof shadow->system);
    shadow->CopyBack();
    if (result == MMSYSERR_NOERROR) DropShadow(header);
    return result;
}

MidiResult WinMmService::InClose(MidiHandle handle) {
    const MMRESULT result = midiInClose(In(handle));
    // The system makes no callback once the close has returned: the context may go.
    if (result == MMSYSERR_NOERROR) {
        DropShadowsOf(handle, false);
        std::lock_guard<platform::Mutex> lock(m_mutex);
        m_inputs.erase(handle);
    }
    return result;
}

// ---------------------------------------------------------------- output

MidiResult WinMmService::OutOpen(MidiHandle* handle, unsigned index) {
    HMIDIOUT system = nullptr;
    const MMRESULT result = midiOutOpen(&system, index, reinterpret_cast<DWORD_PTR>(&OnOutput), 0, CALLBACK_FUNCTION);
    if (result == MMSYSERR_NOERROR) *handle = reinterpret_cast<MidiHandle>(system);
    return result;
}

MidiResult WinMmService::OutClose(MidiHandle handle) {
    MMRESULT result = MMSYSERR_NOERROR;
    if (AnyQueued(handle)) {
        // A message not yet handed back, or marked done by the system whose
        // MOM_DONE has not come yet (the close could succeed in that moment,
        // with the header still prepared): reset and wait for the hand-back.
        result = ResetAndClose(handle);
    } else {
        // A close made again: what the system has handed back since is unprepared first.
        UnprepareHandedBack(handle, true);
        result = midiOutClose(Out(handle));
        if (result == MIDIERR_STILLPLAYING) result = ResetAndClose(handle);
    }
    // A handle the system would not close may keep what it holds: the caller's
    // headers are cut loose from it all the same, and kept for a later close.
    DropShadowsOf(handle, result != MMSYSERR_NOERROR);
    if (result == MMSYSERR_NOERROR) {
        FreeCutLooseOf(handle, true);
    } else if (result != MIDIERR_STILLPLAYING) {
        FreeCutLooseOf(handle, false);  // no later close will come: let go of them, never freed
    }
    return result;
}

void WinMmService::UnprepareHandedBack(MidiHandle handle, bool cutLooseOnly) {
    std::vector<SystemHeader*> shadows;
    {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        if (!cutLooseOnly) {
            for (const auto& shadow : m_headers) {
                if (shadow->handle == handle && !shadow->queued.load()) shadows.push_back(shadow.get());
            }
        }
        for (const auto& shadow : m_cutLoose) {
            if (shadow->handle == handle && !shadow->queued.load()) shadows.push_back(shadow.get());
        }
    }
    for (SystemHeader* shadow : shadows) {
        (void)midiOutUnprepareHeader(Out(handle), &shadow->system, sizeof shadow->system);
    }
}

// The system refuses to close a port that holds a message not yet handed back.
// A reset makes it hand every one back (MHDR_DONE, MOM_DONE); then they are
// unprepared and the close is made again.
MidiResult WinMmService::ResetAndClose(MidiHandle handle) {
    (void)midiOutReset(Out(handle));
    // Real time: the bound is for the system's thread, not a protocol time-out.
    const auto until = platform::Clock::RealDeadline(kHandBackTimeoutMs);
    while (AnyQueued(handle) && platform::Clock::Now() < until) platform::SleepRealMs(1);
    UnprepareHandedBack(handle, false);
    return midiOutClose(Out(handle));
}

MidiResult WinMmService::OutPrepareHeader(MidiHandle handle, MIDIHDR* header) {
    SystemHeader* shadow = Shadow(header);
    if (shadow == nullptr || shadow->handle != handle) shadow = AddShadow(handle, header);
    shadow->PointAtOwnBytes(*header);
    const MMRESULT result = midiOutPrepareHeader(Out(handle), &shadow->system, sizeof shadow->system);
    if (result == MMSYSERR_NOERROR) shadow->prepared = true;
    shadow->CopyBack();
    return result;
}

MidiResult WinMmService::OutLongMsg(MidiHandle handle, MIDIHDR* header) {
    SystemHeader* shadow = Shadow(header);
    if (shadow == nullptr || shadow->handle != handle) {
        ::MIDIHDR system = Unprepared(header);
        return midiOutLongMsg(Out(handle), &system, sizeof system);
    }
    // The bytes of the message the system still holds stay as they are.
    if (shadow->queued.load()) return MIDIERR_STILLPLAYING;
    const uint32_t length = header->dwBufferLength;
    if (length > shadow->bytes.size() || (length > 0 && header->lpData == nullptr)) return MMSYSERR_INVALPARAM;
    if (length > 0) std::memcpy(shadow->bytes.data(), header->lpData, length);
    shadow->system.dwBufferLength = length;
    // Not done until the system says so (MOM_DONE), which may come before the call returns.
    header->dwFlags = (header->dwFlags.load() & ~MHDR_DONE) | MHDR_INQUEUE;
    shadow->queued = true;
    const MMRESULT result = midiOutLongMsg(Out(handle), &shadow->system, sizeof shadow->system);
    if (result != MMSYSERR_NOERROR) {
        shadow->queued = false;
        shadow->CopyBack();
    }
    return result;
}

MidiResult WinMmService::OutUnprepareHeader(MidiHandle handle, MIDIHDR* header) {
    SystemHeader* shadow = Shadow(header);
    if (shadow == nullptr || shadow->handle != handle) {
        ::MIDIHDR system = Unprepared(header);
        return midiOutUnprepareHeader(Out(handle), &system, sizeof system);
    }
    const MMRESULT result = midiOutUnprepareHeader(Out(handle), &shadow->system, sizeof shadow->system);
    shadow->CopyBack();
    if (result == MMSYSERR_NOERROR) DropShadow(header);
    return result;
}

}  // namespace midi
