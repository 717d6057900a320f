// A stand-in for the system's MIDI library (winmm.dll), for tests under Wine,
// whose own library has no ports on these machines: the system's MIDI
// functions over our in-process virtual service, which behaves as the system
// does (the done flag set by its own thread once the bytes are gone, input
// buffers handed back through the callback with their byte counts, a long SysEx
// in buffer-sized pieces, reset and close handing back every queued buffer, no
// callback once a close has returned). Output is as strict as the system's: a
// message is queued from midiOutLongMsg until it is marked done, and while it
// is, midiOutUnprepareHeader and midiOutClose refuse (MIDIERR_STILLPLAYING);
// MOM_DONE comes later, from a thread of the library's own; midiOutReset marks
// every queued message done and hands it back that way. Wine loads it from the
// test's folder through a DLL override. Never part of what is shipped.
#include "midi/virtual/virtual_midi_service.h"
#include "platform/sync.h"
#include "sim/simulated_system.h"
#include "tests/winmm_standin/standin.h"
// After our headers: the system's defines the same names (same values) as macros.
// This library is winmm itself: its functions are defined here, not imported.
#define _WINMM_
// clang-format off
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace {

struct Peer {
    midi::VirtualMidiService service{midi::VirtualMidiService::Completion::OnServiceThread};
    int input = 0;
    int output = 0;
    platform::Mutex mutex;
    std::vector<std::vector<uint8_t>> received;
};

platform::Mutex g_mutex;
// Never destroyed at unload: joining the service's thread while the system's
// loader lock is held (DLL detach) would never return. The test replaces it.
Peer* g_peer = nullptr;

Peer& ThePeer() {
    std::lock_guard<platform::Mutex> lock(g_mutex);
    if (g_peer == nullptr) {
        g_peer = new Peer;
        Peer* peer = g_peer;
        peer->input = peer->service.AddInputPort("Contract Peer peer-out");
        peer->output = peer->service.AddOutputPort("Contract Peer peer-in", [peer](const uint8_t* b, size_t n) {
            std::lock_guard<platform::Mutex> received(peer->mutex);
            peer->received.emplace_back(b, b + n);
        });
    }
    return *g_peer;
}

// The system's header beside the virtual service's own.
struct Pair {
    ::MIDIHDR* system;
    midi::MIDIHDR ours;
    midi::MidiHandle handle;
    // From midiOutLongMsg until the message is marked done in the system's
    // header: the caller may not unprepare it, nor close its handle.
    bool queued = false;  // g_headerMutex
};
platform::Mutex g_headerMutex;
std::map<::MIDIHDR*, std::unique_ptr<Pair>> g_headers;
std::map<const midi::MIDIHDR*, Pair*> g_byOurs;

Pair* PairOfOurs(const midi::MIDIHDR* ours) {
    std::lock_guard<platform::Mutex> lock(g_headerMutex);
    auto it = g_byOurs.find(ours);
    return it == g_byOurs.end() ? nullptr : it->second;
}

Pair* PairOf(::MIDIHDR* system) {
    std::lock_guard<platform::Mutex> lock(g_headerMutex);
    auto it = g_headers.find(system);
    return it == g_headers.end() ? nullptr : it->second.get();
}

void CopyToSystem(Pair& pair) {
    pair.system->dwBytesRecorded = pair.ours.dwBytesRecorded;
    pair.system->dwFlags = (pair.system->dwFlags & ~(MHDR_DONE | MHDR_PREPARED | MHDR_INQUEUE)) | pair.ours.dwFlags.load();
}

struct Input {
    DWORD_PTR callback;
    DWORD_PTR instance;
};
platform::Mutex g_inputMutex;
std::map<midi::MidiHandle, Input> g_inputs;
// Every open output with its done callback (none: 0): a map of its own, since
// the service numbers inputs and outputs from one counter.
std::map<midi::MidiHandle, Input> g_outputs;

// The done callback of an open output; none for a handle that is not one.
std::optional<Input> OutputOf(midi::MidiHandle handle) {
    std::lock_guard<platform::Mutex> lock(g_inputMutex);
    auto it = g_outputs.find(handle);
    if (it == g_outputs.end()) return std::nullopt;
    return it->second;
}

void OnInput(midi::MidiHandle handle, unsigned message, uintptr_t, uintptr_t param1, uintptr_t param2) {
    Input input;
    {
        std::lock_guard<platform::Mutex> lock(g_inputMutex);
        auto it = g_inputs.find(handle);
        if (it == g_inputs.end()) return;
        input = it->second;
    }
    auto proc = reinterpret_cast<void(CALLBACK*)(HMIDIIN, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)>(input.callback);
    if (message == MIM_LONGDATA) {
        Pair* pair = PairOfOurs(reinterpret_cast<midi::MIDIHDR*>(param1));
        if (pair == nullptr) return;
        CopyToSystem(*pair);
        param1 = reinterpret_cast<uintptr_t>(pair->system);
    }
    proc(reinterpret_cast<HMIDIIN>(handle), message, input.instance, param1, param2);
}

// Device mode, for a whole program under test (Updater.exe): with
// TRV_STANDIN_DEVICE set, the system has the simulated device attached under
// that name beside "Midi Through Port-0" (alone with TRV_STANDIN_ALONE=1). With
// TRV_STANDIN_DUMP set, the device's MAIN area is written to that file after
// each update (its end frame), and the frames outside its exchange, if any, to
// that name with ".violations" added.
// With TRV_STANDIN_DONE=before-return, a long message is done (flag and
// MOM_DONE) before midiOutLongMsg returns, as a driver that copies the bytes
// may do; the benchmark uses it to time the host alone.
sim::SimulatedSystem* g_system = nullptr;
bool g_doneBeforeReturn = false;  // set once, before the first port opens

// Written aside, then moved over `path`: a test that sees the file sees all of it.
void WriteWhole(const std::string& path, const char* data, size_t size) {
    const std::string partial = path + ".part";
    std::ofstream(partial, std::ios::binary).write(data, static_cast<std::streamsize>(size));
    MoveFileExA(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
}

void DumpAfterEachUpdate(sim::SimulatedSystem* system, std::string path) {
    size_t ends = 0;
    size_t violationsWritten = 0;
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The device judges every frame against its exchange: the frames outside
        // it go to "<dump>.violations", one a line, for the test to read.
        const std::vector<std::string> violations = system->device.ExchangeViolations();
        if (violations.size() != violationsWritten) {
            violationsWritten = violations.size();
            std::string lines;
            for (const std::string& violation : violations) lines += violation + "\n";
            WriteWhole(path + ".violations", lines.data(), lines.size());
        }
        const size_t now = system->device.LogOf(sim::FrameKind::End).size();
        if (now == ends) continue;
        ends = now;
        const std::vector<uint8_t> main = system->device.ReadFlash(sim::kMainStart, sim::kAreaSize);
        WriteWhole(path, reinterpret_cast<const char*>(main.data()), main.size());
    }
}

midi::MidiService* DeviceSystem() {
    const char* name = std::getenv("TRV_STANDIN_DEVICE");
    if (name == nullptr || *name == '\0') return nullptr;
    std::lock_guard<platform::Mutex> lock(g_mutex);
    if (g_system == nullptr) {
        // Never destroyed, as the peer: the process ends with it.
        const char* done = std::getenv("TRV_STANDIN_DONE");
        g_doneBeforeReturn = done != nullptr && std::strcmp(done, "before-return") == 0;
        const char* alone = std::getenv("TRV_STANDIN_ALONE");
        const bool withMidiThrough = alone == nullptr || std::strcmp(alone, "1") != 0;
        g_system = new sim::SimulatedSystem({}, name, withMidiThrough,
                                            g_doneBeforeReturn ? midi::VirtualMidiService::Completion::BeforeReturn
                                                               : midi::VirtualMidiService::Completion::OnServiceThread);
        if (const char* dump = std::getenv("TRV_STANDIN_DUMP"); dump != nullptr && *dump != '\0') {
            std::thread(DumpAfterEachUpdate, g_system, std::string(dump)).detach();
        }
    }
    return g_system;
}

midi::MidiService& Service() {
    static midi::MidiService* const device = DeviceSystem();
    return device != nullptr ? *device : ThePeer().service;
}
midi::MidiHandle H(HMIDIIN h) { return reinterpret_cast<midi::MidiHandle>(h); }
midi::MidiHandle H(HMIDIOUT h) { return reinterpret_cast<midi::MidiHandle>(h); }

Pair* Prepare(midi::MidiHandle handle, ::MIDIHDR* system) {
    auto pair = std::make_unique<Pair>();
    pair->system = system;
    pair->handle = handle;
    pair->ours.lpData = reinterpret_cast<uint8_t*>(system->lpData);
    pair->ours.dwBufferLength = system->dwBufferLength;
    std::lock_guard<platform::Mutex> lock(g_headerMutex);
    Pair* raw = pair.get();
    g_byOurs[&raw->ours] = raw;
    g_headers[system] = std::move(pair);
    return raw;
}

// A closed handle's headers are the caller's again.
void ForgetHeadersOf(midi::MidiHandle handle) {
    std::lock_guard<platform::Mutex> lock(g_headerMutex);
    for (auto it = g_headers.begin(); it != g_headers.end();) {
        if (it->second->handle == handle) {
            g_byOurs.erase(&it->second->ours);
            it = g_headers.erase(it);
        } else {
            ++it;
        }
    }
}

void Unprepare(::MIDIHDR* system) {
    std::lock_guard<platform::Mutex> lock(g_headerMutex);
    auto it = g_headers.find(system);
    if (it == g_headers.end()) return;
    g_byOurs.erase(&it->second->ours);
    g_headers.erase(it);
}

template <typename SystemCaps>
MMRESULT Caps(bool output, UINT_PTR index, SystemCaps* caps, UINT size) {
    if (caps == nullptr || size < sizeof(SystemCaps)) return MMSYSERR_INVALPARAM;
    midi::MidiCaps ours;
    const midi::MidiResult result = output ? Service().OutGetDevCaps(static_cast<unsigned>(index), &ours)
                                           : Service().InGetDevCaps(static_cast<unsigned>(index), &ours);
    if (result != 0) return result;
    std::memset(caps, 0, sizeof(SystemCaps));
    // 31 characters at most, as the system's capability structure holds.
    std::memcpy(caps->szPname, ours.szPname, std::min(std::strlen(ours.szPname), sizeof caps->szPname - 1));
    return MMSYSERR_NOERROR;
}

}  // namespace

namespace {

// Messages on hold (TrvStandInHoldOutput): accepted and queued, but not on the
// wire until the hold ends, as a long message on a slow cable that the device
// no longer reads.
struct HeldSend {
    Pair* pair;
    HMIDIOUT handle;
};
bool g_holdOutput = false;    // g_headerMutex
// A driver that does not hand held messages back on a reset (hold mode 2).
bool g_resetIgnored = false;  // g_headerMutex
std::deque<HeldSend> g_held;  // g_headerMutex

// Headers of the handle still prepared, and how many the last close found.
int PreparedCount(midi::MidiHandle handle) {
    std::lock_guard<platform::Mutex> lock(g_headerMutex);
    return static_cast<int>(std::count_if(g_headers.begin(), g_headers.end(),
                                          [handle](const auto& entry) { return entry.second->handle == handle; }));
}
std::atomic<int> g_preparedAtLastClose{0};

// Whether the handle's output still holds a message.
bool AnyQueued(midi::MidiHandle handle) {
    std::lock_guard<platform::Mutex> lock(g_headerMutex);
    return std::any_of(g_headers.begin(), g_headers.end(),
                       [handle](const auto& entry) { return entry.second->handle == handle && entry.second->queued; });
}

// MOM_DONE, as the system sends it: from a thread of the library's own, once the
// service is done with the bytes, in the order of the sends. One thread for the
// whole library: a thread per send would be slow, and under Wine a thread that
// is started and ends per block was seen to stop new threads from starting.
struct CompletionJob {
    Pair* pair;
    HMIDIOUT handle;
    Input done;
    // The system marks a header done before it makes the MOM_DONE call; a slow
    // driver (hold mode 2) leaves this long between the two.
    int doneToCallbackMs = 0;
};

// The done flag and MOM_DONE of a message the service is done with.
void CompleteNow(const CompletionJob& job) {
    ::MIDIHDR* system = nullptr;
    {
        // Once done, the caller may unprepare the header at once: the pair may go.
        std::lock_guard<platform::Mutex> lock(g_headerMutex);
        job.pair->queued = false;
        if ((job.pair->ours.dwFlags.load() & MHDR_DONE) == 0) return;  // dropped: the test's reset
        CopyToSystem(*job.pair);
        system = job.pair->system;
    }
    if (job.doneToCallbackMs > 0) Sleep(static_cast<DWORD>(job.doneToCallbackMs));
    if (job.done.callback != 0) {
        reinterpret_cast<void(CALLBACK*)(HMIDIOUT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR)>(job.done.callback)(
            job.handle, MOM_DONE, job.done.instance, reinterpret_cast<DWORD_PTR>(system), 0);
    }
}

class CompletionThread {
public:
    void Add(CompletionJob job) {
        std::lock_guard<platform::Mutex> lock(m_mutex);
        if (!m_thread.joinable()) m_thread = std::thread([this] { Run(); });  // first send: outside DllMain
        m_jobs.push_back(job);
        m_changed.notify_all();
    }
    // Drops the handle's queued jobs and waits out the one in hand, so that no
    // MOM_DONE comes after the handle's close has returned.
    void Forget(HMIDIOUT handle) {
        std::unique_lock<platform::Mutex> lock(m_mutex);
        std::erase_if(m_jobs, [handle](const CompletionJob& job) { return job.handle == handle; });
        m_changed.wait(lock, [&] { return m_current != handle; });
    }

private:
    void Run() {
        for (;;) {
            CompletionJob job;
            {
                std::unique_lock<platform::Mutex> lock(m_mutex);
                m_changed.wait(lock, [this] { return !m_jobs.empty(); });
                job = m_jobs.front();
                m_jobs.pop_front();
                m_current = job.handle;
            }
            Complete(job);
            std::lock_guard<platform::Mutex> lock(m_mutex);
            m_current = nullptr;
            m_changed.notify_all();
        }
    }
    static void Complete(const CompletionJob& job) {
        // Until the service is done with the bytes, or drops them (the output closed).
        for (int polls = 0; (job.pair->ours.dwFlags.load() & MHDR_INQUEUE) != 0; ++polls) {
            if (polls < 200) {
                std::this_thread::yield();
            } else {
                Sleep(1);
            }
        }
        CompleteNow(job);
    }

    platform::Mutex m_mutex;
    platform::ConditionVariable m_changed;
    std::deque<CompletionJob> m_jobs;
    HMIDIOUT m_current = nullptr;
    std::thread m_thread;
};

// Never destroyed: the process ends with its thread (joining it at unload, under
// the loader lock, would never return).
CompletionThread& Completions() {
    static CompletionThread* const completions = new CompletionThread;
    return *completions;
}

}  // namespace

extern "C" {

__declspec(dllexport) UINT WINAPI midiInGetNumDevs() { return Service().InGetNumDevs(); }
__declspec(dllexport) UINT WINAPI midiOutGetNumDevs() { return Service().OutGetNumDevs(); }
__declspec(dllexport) MMRESULT WINAPI midiInGetDevCapsA(UINT_PTR id, LPMIDIINCAPSA caps, UINT size) {
    return Caps(false, id, caps, size);
}
__declspec(dllexport) MMRESULT WINAPI midiOutGetDevCapsA(UINT_PTR id, LPMIDIOUTCAPSA caps, UINT size) {
    return Caps(true, id, caps, size);
}

__declspec(dllexport) MMRESULT WINAPI midiInOpen(LPHMIDIIN handle, UINT id, DWORD_PTR callback, DWORD_PTR instance,
                                                 DWORD flags) {
    if ((flags & CALLBACK_TYPEMASK) != CALLBACK_FUNCTION || callback == 0) return MMSYSERR_INVALFLAG;
    midi::MidiHandle h = 0;
    // The handle is known before the first callback can come (nothing arrives before a start).
    const midi::MidiResult result = Service().InOpen(&h, id, &OnInput, 0);
    if (result != 0) return result;
    {
        std::lock_guard<platform::Mutex> lock(g_inputMutex);
        g_inputs[h] = Input{callback, instance};
    }
    *handle = reinterpret_cast<HMIDIIN>(h);
    return MMSYSERR_NOERROR;
}
__declspec(dllexport) MMRESULT WINAPI midiInClose(HMIDIIN handle) {
    const midi::MidiResult result = Service().InClose(H(handle));
    if (result == 0) {
        ForgetHeadersOf(H(handle));
        std::lock_guard<platform::Mutex> lock(g_inputMutex);
        g_inputs.erase(H(handle));
    }
    return result;
}
__declspec(dllexport) MMRESULT WINAPI midiInPrepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT) {
    Pair* pair = PairOf(header);
    if (pair == nullptr || pair->handle != H(handle)) pair = Prepare(H(handle), header);
    const midi::MidiResult result = Service().InPrepareHeader(H(handle), &pair->ours);
    CopyToSystem(*pair);
    return result;
}
__declspec(dllexport) MMRESULT WINAPI midiInUnprepareHeader(HMIDIIN handle, LPMIDIHDR header, UINT) {
    Pair* pair = PairOf(header);
    if (pair == nullptr) {
        midi::MIDIHDR unprepared;
        return Service().InUnprepareHeader(H(handle), &unprepared);  // the handle's own answer
    }
    const midi::MidiResult result = Service().InUnprepareHeader(H(handle), &pair->ours);
    CopyToSystem(*pair);
    if (result == 0) Unprepare(header);
    return result;
}
__declspec(dllexport) MMRESULT WINAPI midiInAddBuffer(HMIDIIN handle, LPMIDIHDR header, UINT) {
    Pair* pair = PairOf(header);
    if (pair == nullptr) {
        midi::MIDIHDR unprepared;
        return Service().InAddBuffer(H(handle), &unprepared);  // a bad handle, else unprepared
    }
    pair->ours.dwBufferLength = header->dwBufferLength;
    const midi::MidiResult result = Service().InAddBuffer(H(handle), &pair->ours);
    CopyToSystem(*pair);
    return result;
}
__declspec(dllexport) MMRESULT WINAPI midiInStart(HMIDIIN handle) { return Service().InStart(H(handle)); }
__declspec(dllexport) MMRESULT WINAPI midiInStop(HMIDIIN handle) { return Service().InStop(H(handle)); }
__declspec(dllexport) MMRESULT WINAPI midiInReset(HMIDIIN handle) { return Service().InReset(H(handle)); }

__declspec(dllexport) MMRESULT WINAPI midiOutOpen(LPHMIDIOUT handle, UINT id, DWORD_PTR callback, DWORD_PTR instance,
                                                  DWORD flags) {
    midi::MidiHandle h = 0;
    const midi::MidiResult result = Service().OutOpen(&h, id);
    if (result != 0) return result;
    *handle = reinterpret_cast<HMIDIOUT>(h);
    // MOM_DONE is made by a thread of the stand-in once the service has the bytes.
    const bool function = (flags & CALLBACK_TYPEMASK) == CALLBACK_FUNCTION;
    std::lock_guard<platform::Mutex> lock(g_inputMutex);
    g_outputs[h] = function ? Input{callback, instance} : Input{0, 0};
    return MMSYSERR_NOERROR;
}
__declspec(dllexport) MMRESULT WINAPI midiOutClose(HMIDIOUT handle) {
    if (AnyQueued(H(handle))) return MIDIERR_STILLPLAYING;  // the caller resets first
    const int prepared = PreparedCount(H(handle));
    const midi::MidiResult result = Service().OutClose(H(handle));
    if (result == 0) {
        g_preparedAtLastClose = prepared;
        Completions().Forget(handle);
        ForgetHeadersOf(H(handle));
        std::lock_guard<platform::Mutex> lock(g_inputMutex);
        g_outputs.erase(H(handle));
    }
    return result;
}
__declspec(dllexport) MMRESULT WINAPI midiOutPrepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT) {
    Pair* pair = PairOf(header);
    if (pair == nullptr || pair->handle != H(handle)) pair = Prepare(H(handle), header);
    const midi::MidiResult result = Service().OutPrepareHeader(H(handle), &pair->ours);
    CopyToSystem(*pair);
    return result;
}
__declspec(dllexport) MMRESULT WINAPI midiOutUnprepareHeader(HMIDIOUT handle, LPMIDIHDR header, UINT) {
    Pair* pair = PairOf(header);
    if (pair == nullptr) {
        midi::MIDIHDR unprepared;
        return Service().OutUnprepareHeader(H(handle), &unprepared);
    }
    {
        std::lock_guard<platform::Mutex> lock(g_headerMutex);
        if (pair->queued) return MIDIERR_STILLPLAYING;
    }
    const midi::MidiResult result = Service().OutUnprepareHeader(H(handle), &pair->ours);
    CopyToSystem(*pair);
    if (result == 0) Unprepare(header);
    return result;
}
__declspec(dllexport) MMRESULT WINAPI midiOutLongMsg(HMIDIOUT handle, LPMIDIHDR header, UINT) {
    Pair* pair = PairOf(header);
    if (pair == nullptr) {
        midi::MIDIHDR unprepared;
        uint8_t byte = 0xF8;
        unprepared.lpData = &byte;
        unprepared.dwBufferLength = 1;
        return Service().OutLongMsg(H(handle), &unprepared);  // a bad handle, else unprepared
    }
    const std::optional<Input> done = OutputOf(H(handle));
    if (!done) return MMSYSERR_INVALHANDLE;
    {
        std::lock_guard<platform::Mutex> lock(g_headerMutex);
        if (pair->queued) return MIDIERR_STILLPLAYING;
        // A driver reads the header it is handed: the bytes it points at now.
        pair->ours.lpData = reinterpret_cast<uint8_t*>(header->lpData);
        pair->ours.dwBufferLength = header->dwBufferLength;
        if (g_holdOutput) {
            const uint32_t flags = pair->ours.dwFlags.load();
            if ((flags & MHDR_PREPARED) == 0) return MIDIERR_UNPREPARED;
            if (header->dwBufferLength == 0) return MMSYSERR_INVALPARAM;
            pair->ours.dwFlags = (flags & ~MHDR_DONE) | MHDR_INQUEUE;
            pair->queued = true;
            CopyToSystem(*pair);
            g_held.push_back(HeldSend{pair, handle});
            return MMSYSERR_NOERROR;
        }
        pair->queued = true;  // before the service can be done with it
    }
    const midi::MidiResult result = Service().OutLongMsg(H(handle), &pair->ours);
    {
        std::lock_guard<platform::Mutex> lock(g_headerMutex);
        CopyToSystem(*pair);
        if (result != 0) {
            pair->queued = false;
            return result;
        }
    }
    if (g_doneBeforeReturn) {
        CompleteNow(CompletionJob{pair, handle, *done});  // done before the call returns
        return MMSYSERR_NOERROR;
    }
    // The done flag comes from the service's thread; MOM_DONE from a thread of ours.
    Completions().Add(CompletionJob{pair, handle, *done});
    return MMSYSERR_NOERROR;
}

// Every queued message of the handle is marked done and handed back (MOM_DONE,
// later, from the library's thread). Messages already on the wire finish by
// themselves within a moment.
__declspec(dllexport) MMRESULT WINAPI midiOutReset(HMIDIOUT handle) {
    const std::optional<Input> done = OutputOf(H(handle));
    if (!done) return MMSYSERR_INVALHANDLE;
    std::vector<Pair*> cut;
    {
        std::lock_guard<platform::Mutex> lock(g_headerMutex);
        if (g_resetIgnored) return MMSYSERR_NOERROR;
        for (auto it = g_held.begin(); it != g_held.end();) {
            if (it->handle != handle) {
                ++it;
                continue;
            }
            it->pair->ours.dwFlags = (it->pair->ours.dwFlags.load() & ~MHDR_INQUEUE) | MHDR_DONE;
            cut.push_back(it->pair);
            it = g_held.erase(it);
        }
    }
    for (Pair* pair : cut) Completions().Add(CompletionJob{pair, handle, *done});
    return MMSYSERR_NOERROR;
}

// ---------------------------------------------------------------- test hooks

__declspec(dllexport) int __cdecl TrvStandInReset() {
    {
        std::lock_guard<platform::Mutex> lock(g_headerMutex);
        g_holdOutput = false;
        g_resetIgnored = false;
        g_held.clear();  // of the last test's handles
    }
    Peer* old = nullptr;
    {
        std::lock_guard<platform::Mutex> lock(g_mutex);
        old = std::exchange(g_peer, nullptr);
    }
    delete old;  // on the test's thread, outside the loader lock
    return 1;
}
__declspec(dllexport) void __cdecl TrvStandInSend(const uint8_t* bytes, size_t length) {
    Peer& peer = ThePeer();
    peer.service.SendToHost(peer.input, std::vector<uint8_t>(bytes, bytes + length));
}
__declspec(dllexport) int __cdecl TrvStandInReceivedCount() {
    Peer& peer = ThePeer();
    std::lock_guard<platform::Mutex> lock(peer.mutex);
    return static_cast<int>(peer.received.size());
}
__declspec(dllexport) long __cdecl TrvStandInReceived(int index, uint8_t* into, size_t capacity) {
    Peer& peer = ThePeer();
    std::lock_guard<platform::Mutex> lock(peer.mutex);
    if (index < 0 || static_cast<size_t>(index) >= peer.received.size()) return -1;
    const std::vector<uint8_t>& message = peer.received[static_cast<size_t>(index)];
    std::memcpy(into, message.data(), std::min(capacity, message.size()));
    return static_cast<long>(message.size());
}
__declspec(dllexport) void __cdecl TrvStandInHoldOutput(int hold) {
    std::deque<HeldSend> released;
    int doneToCallbackMs = 0;
    {
        std::lock_guard<platform::Mutex> lock(g_headerMutex);
        if (g_resetIgnored) doneToCallbackMs = 50;
        g_holdOutput = hold != 0;
        g_resetIgnored = hold == 2;
        if (!g_holdOutput) released.swap(g_held);
    }
    // On the wire at last, in order: to the peer, then done as any message.
    for (const HeldSend& held : released) {
        midi::MIDIHDR& ours = held.pair->ours;
        ours.dwFlags = ours.dwFlags.load() & ~MHDR_INQUEUE;
        if (Service().OutLongMsg(H(held.handle), &ours) != 0) {
            ours.dwFlags = ours.dwFlags.load() | MHDR_DONE;  // the port has gone: done, nowhere
        }
        Completions().Add(CompletionJob{held.pair, held.handle, OutputOf(H(held.handle)).value_or(Input{0, 0}),
                                        doneToCallbackMs});
    }
}
__declspec(dllexport) int __cdecl TrvStandInPreparedAtLastClose() { return g_preparedAtLastClose.load(); }
__declspec(dllexport) int __cdecl TrvStandInQueuedCount() {
    std::lock_guard<platform::Mutex> lock(g_headerMutex);
    return static_cast<int>(
        std::count_if(g_headers.begin(), g_headers.end(), [](const auto& entry) { return entry.second->queued; }));
}
__declspec(dllexport) void __cdecl TrvStandInVanish() {
    Peer& peer = ThePeer();
    peer.service.RemovePort(peer.input);
    peer.service.RemovePort(peer.output);
}

}  // extern "C"
