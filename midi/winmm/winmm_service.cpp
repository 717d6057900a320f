#include "midi/winmm/winmm_service.h"

// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <cstring>

namespace midi {

// The message numbers and header flags of the port layer are the system's.
static_assert(MIM_DATA == 0x3C3 && MIM_LONGDATA == 0x3C4);
static_assert(MHDR_DONE == 0x1 && MHDR_PREPARED == 0x2 && MHDR_INQUEUE == 0x4);

struct WinMmService::SystemHeader {
    ::MIDIHDR system{};
    MIDIHDR* ours = nullptr;
    MidiHandle handle = 0;
    // The system's flags and byte count into ours.
    void CopyBack() {
        ours->dwBytesRecorded = system.dwBytesRecorded;
        ours->dwFlags = system.dwFlags & (MHDR_DONE | MHDR_PREPARED | MHDR_INQUEUE);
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
        auto* system = reinterpret_cast<::MIDIHDR*>(param1);
        auto* shadow = reinterpret_cast<WinMmService::SystemHeader*>(system->dwUser);
        shadow->CopyBack();
        context->callback(reinterpret_cast<MidiHandle>(handle), MIM_LONGDATA, context->instance,
                          reinterpret_cast<uintptr_t>(shadow->ours), param2);
    }
}

// On the system's thread: a long message has gone out.
void CALLBACK OnOutput(HMIDIOUT, UINT message, DWORD_PTR, DWORD_PTR param1, DWORD_PTR) {
    if (message != MOM_DONE) return;
    auto* system = reinterpret_cast<::MIDIHDR*>(param1);
    reinterpret_cast<WinMmService::SystemHeader*>(system->dwUser)->CopyBack();
}

template <typename Caps>
void CopyName(const Caps& system, MidiCaps* caps) {
    std::memset(caps->szPname, 0, sizeof caps->szPname);
    std::memcpy(caps->szPname, system.szPname, sizeof system.szPname < sizeof caps->szPname ? sizeof system.szPname
                                                                                            : sizeof caps->szPname);
    caps->szPname[sizeof caps->szPname - 1] = '\0';
}

}  // namespace

WinMmService::WinMmService() = default;
WinMmService::~WinMmService() = default;

// ---------------------------------------------------------------- headers

WinMmService::SystemHeader* WinMmService::Shadow(MIDIHDR* header) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    auto it = m_headers.find(header);
    return it == m_headers.end() ? nullptr : it->second.get();
}

WinMmService::SystemHeader* WinMmService::AddShadow(MidiHandle handle, MIDIHDR* header) {
    auto shadow = std::make_unique<SystemHeader>();
    shadow->ours = header;
    shadow->handle = handle;
    shadow->system.lpData = reinterpret_cast<LPSTR>(header->lpData);
    shadow->system.dwBufferLength = header->dwBufferLength;
    shadow->system.dwUser = reinterpret_cast<DWORD_PTR>(shadow.get());
    std::lock_guard<platform::Mutex> lock(m_mutex);
    SystemHeader* raw = shadow.get();
    m_headers[header] = std::move(shadow);
    return raw;
}

void WinMmService::DropShadow(MIDIHDR* header) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    m_headers.erase(header);
}

void WinMmService::DropShadowsOf(MidiHandle handle) {
    std::lock_guard<platform::Mutex> lock(m_mutex);
    for (auto it = m_headers.begin(); it != m_headers.end();) {
        it = it->second->handle == handle ? m_headers.erase(it) : std::next(it);
    }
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
        DropShadowsOf(handle);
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
    const MMRESULT result = midiOutClose(Out(handle));
    if (result == MMSYSERR_NOERROR) DropShadowsOf(handle);
    return result;
}

MidiResult WinMmService::OutPrepareHeader(MidiHandle handle, MIDIHDR* header) {
    SystemHeader* shadow = Shadow(header);
    if (shadow == nullptr || shadow->handle != handle) shadow = AddShadow(handle, header);
    shadow->system.lpData = reinterpret_cast<LPSTR>(header->lpData);
    shadow->system.dwBufferLength = header->dwBufferLength;
    const MMRESULT result = midiOutPrepareHeader(Out(handle), &shadow->system, sizeof shadow->system);
    shadow->CopyBack();
    return result;
}

MidiResult WinMmService::OutLongMsg(MidiHandle handle, MIDIHDR* header) {
    SystemHeader* shadow = Shadow(header);
    if (shadow == nullptr || shadow->handle != handle) {
        ::MIDIHDR system = Unprepared(header);
        return midiOutLongMsg(Out(handle), &system, sizeof system);
    }
    shadow->system.dwBufferLength = header->dwBufferLength;
    // Not done until the system says so (MOM_DONE), which may come before the call returns.
    header->dwFlags = (header->dwFlags.load() & ~MHDR_DONE) | MHDR_INQUEUE;
    const MMRESULT result = midiOutLongMsg(Out(handle), &shadow->system, sizeof shadow->system);
    if (result != MMSYSERR_NOERROR) shadow->CopyBack();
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
