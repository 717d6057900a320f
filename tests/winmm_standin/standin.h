#pragma once
// Test hooks of the stand-in winmm.dll (tests only; never shipped): the peer's
// side of its one input port and one output port.
#include <cstddef>
#include <cstdint>

extern "C" {
// The stand-in's ports are "Contract Peer peer-out" (an input of the host) and
// "Contract Peer peer-in" (an output of the host); true once they exist.
typedef int(__cdecl* TrvStandInResetFn)();
// Bytes for the host's input port, as a device would send them.
typedef void(__cdecl* TrvStandInSendFn)(const uint8_t* bytes, size_t length);
// How many messages the peer has received, and a copy of message `index`
// (its length, or -1); `capacity` bytes at most are copied.
typedef int(__cdecl* TrvStandInReceivedCountFn)();
typedef long(__cdecl* TrvStandInReceivedFn)(int index, uint8_t* into, size_t capacity);
// How many headers of its handle were still prepared at the last output close
// that succeeded (the system's documentation asks for none).
typedef int(__cdecl* TrvStandInPreparedAtLastCloseFn)();
// Messages of every handle queued and not yet handed back.
typedef int(__cdecl* TrvStandInQueuedCountFn)();
// Both ports go, as when a device is unplugged.
typedef void(__cdecl* TrvStandInVanishFn)();
// With `hold` set, long messages that the host sends stay queued (not done, not
// delivered), as on a cable the device no longer reads; midiOutReset hands them
// back. Clearing it sends the held messages on, in order, from the bytes their
// headers point at then (a driver reads them when it gets to them). `hold` 2 also
// ignores resets, as a driver that is slow to hand a message back; its held
// messages, once sent on, are marked done 50 ms before their MOM_DONE call.
typedef void(__cdecl* TrvStandInHoldOutputFn)(int hold);
}
