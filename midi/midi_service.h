#pragma once
#include <atomic>
#include <cstdint>
#include <string>

// The operations that the port layer needs of a MIDI service. Every backend (the
// in-process virtual service, ALSA, JACK, the system MIDI API) offers exactly these. Apart from the count
// operations, each call returns a result code: 0 is success, anything else is
// failure; callers only ever test against 0.
namespace midi {

using MidiResult = unsigned;
constexpr MidiResult MMSYSERR_NOERROR = 0;
constexpr MidiResult MMSYSERR_ERROR = 1;
constexpr MidiResult MMSYSERR_BADDEVICEID = 2;
constexpr MidiResult MMSYSERR_ALLOCATED = 4;  // the port is open elsewhere
constexpr MidiResult MMSYSERR_INVALHANDLE = 5;
constexpr MidiResult MMSYSERR_NOMEM = 7;
constexpr MidiResult MIDIERR_UNPREPARED = 64;
constexpr MidiResult MIDIERR_STILLPLAYING = 65;

constexpr uint32_t MHDR_DONE = 0x00000001;      // the service has finished with the buffer
constexpr uint32_t MHDR_PREPARED = 0x00000002;  // set by prepare, cleared by unprepare
constexpr uint32_t MHDR_INQUEUE = 0x00000004;   // the service holds the buffer

constexpr unsigned MIM_DATA = 963;      // param1: one short message, status in the low byte
constexpr unsigned MIM_LONGDATA = 964;  // param1: the MIDIHDR of a buffer given back

// Buffer header. dwFlags is written by the service's own thread while the owner
// may be polling it, hence atomic.
struct MIDIHDR {
    uint8_t* lpData = nullptr;
    uint32_t dwBufferLength = 0;   // input: capacity; output: bytes to send
    uint32_t dwBytesRecorded = 0;  // input: bytes received
    std::atomic<uint32_t> dwFlags{0};
};

// Opaque handle of an open port; 0 is no handle.
using MidiHandle = uintptr_t;

// Input callback: handle, message number, instance data, two parameters.
using MidiInProc = void (*)(MidiHandle handle, unsigned message, uintptr_t instance, uintptr_t param1,
                            uintptr_t param2);

constexpr int kMaxPnameLen = 256;  // room for long port names; the ports cut them to 39 characters
struct MidiCaps {
    char szPname[kMaxPnameLen] = {};
};

// Where a port's device is, for a front end that tells devices apart (the
// command line); the window never asks.
struct PortPlace {
    // The same for every port of one device, and stable while it stays where it
    // is plugged in: "usb:3-1" (an ALSA card on USB), "seq:24" (another sequencer
    // client), "jack:CLIENT".
    std::string unit;
    // The port's own address: "24:0" on the sequencer, the full port name on JACK.
    std::string address;
    // Another updater (a window or a command line, in any process) has the port
    // open now.
    bool heldByUpdater = false;
};

class MidiService {
public:
    virtual ~MidiService() = default;

    virtual unsigned InGetNumDevs() = 0;
    virtual unsigned OutGetNumDevs() = 0;
    virtual MidiResult InGetDevCaps(unsigned index, MidiCaps* caps) = 0;
    virtual MidiResult OutGetDevCaps(unsigned index, MidiCaps* caps) = 0;

    // The callback runs on a service thread from InOpen until InClose returns.
    virtual MidiResult InOpen(MidiHandle* handle, unsigned index, MidiInProc callback, uintptr_t instance) = 0;
    // Stops input and gives every queued buffer back through the callback, MHDR_DONE set, no bytes.
    virtual MidiResult InReset(MidiHandle handle) = 0;
    virtual MidiResult InPrepareHeader(MidiHandle handle, MIDIHDR* header) = 0;
    virtual MidiResult InAddBuffer(MidiHandle handle, MIDIHDR* header) = 0;
    virtual MidiResult InStart(MidiHandle handle) = 0;
    virtual MidiResult InStop(MidiHandle handle) = 0;
    virtual MidiResult InUnprepareHeader(MidiHandle handle, MIDIHDR* header) = 0;
    // No callback runs for the handle once this has returned.
    virtual MidiResult InClose(MidiHandle handle) = 0;

    virtual MidiResult OutOpen(MidiHandle* handle, unsigned index) = 0;
    // The service no longer touches any header of the handle once this has returned.
    virtual MidiResult OutClose(MidiHandle handle) = 0;
    virtual MidiResult OutPrepareHeader(MidiHandle handle, MIDIHDR* header) = 0;
    // Bytes accepted; MHDR_DONE is set once they are sent.
    virtual MidiResult OutLongMsg(MidiHandle handle, MIDIHDR* header) = 0;
    virtual MidiResult OutUnprepareHeader(MidiHandle handle, MIDIHDR* header) = 0;

    // SysEx messages the service has received for an input handle and not yet
    // handed to its callback in full: they reached the host, though no buffer
    // holds them yet. A message begun in pieces counts once; short messages are
    // not counted. 0 where the service cannot tell (the system's own, which
    // keeps its queue to itself). Any thread.
    virtual uint64_t InPendingCount(MidiHandle /*handle*/) { return 0; }
    // Why no input can reach any input port of the service any more (its
    // reader of the system failed for good): the system's error code, negative
    // (an errno on Linux); 0 while input can arrive. Every input open fails
    // from then on. Any thread.
    virtual int InputFailure() const { return 0; }

    // Where port `index` of the last count is (see PortPlace); false where the
    // service cannot tell (the system's own on Windows, the in-process one).
    virtual bool InGetPlace(unsigned /*index*/, PortPlace* /*place*/) { return false; }
    virtual bool OutGetPlace(unsigned /*index*/, PortPlace* /*place*/) { return false; }
};

}  // namespace midi
