#pragma once
#include <memory>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// How every backend of the port layer ends what it opened, in one place.
//
// Closing one port (EmulatedService::InClose / OutClose and the backend's hook):
//   1. Flag: the input's handle is taken away under the lock under which the
//      system's thread hands input on, so that nothing more reaches the service
//      for it; an output's sends still queued are dropped (JACK: a new
//      generation of its ring), never sent later to the next port opened.
//   2. Stop: the connection to the device's port is undone (ALSA: the
//      subscription; JACK: the connection), after a closing output has waited,
//      bounded, for what it sent to leave.
//   3. Close: the service drops the handle once no callback of it runs.
//   4. Free: the port layer frees its buffers only after the close has returned
//      (MidiInPort::Close).
//
// Ending a service (the backend's destructor):
//   1. Stop the ports: every open handle is closed as above
//      (EmulatedService::Shutdown, which also ends the service thread).
//   2. Flag: the system's thread is told to stop (ALSA: the reader's quit flag
//      and eventfd; JACK: the clients' events are cut off, SetEvents(nullptr),
//      so that a process callback that may still run reaches no service); it
//      ends (ALSA: joined; JACK: the client is deactivated, which returns once
//      its process callback has ended).
//   3. Close: the system's client goes (snd_seq_close, jack_client_close, which
//      ends libjack's notification thread before anything it reads is freed).
//   4. Free: what that thread read (the output ring, the joiner) last.
//
// Deliberately not freed: a JACK client whose server no longer answers (its
// cycle stood still, the server neither running nor gone), or on which a
// request outran its bound and still waits on the server as the service ends
// (RunBounded, midi/jack/bounded_request.h; one that returns before lets the
// service go on, and close its clients at the end). Deactivating or closing it would wait on the
// server for good, so the program could not end; the client, and everything its
// threads may still touch should the server wake (its ring, the gate), are given
// up with Abandon() and go with the process.
// The ALSA sequencer is the kernel's and always answers: nothing is given up.
namespace midi {

// Gives an object up for good: deleting it would wait on a MIDI server that no
// longer answers. Leak checkers are told that this is on purpose.
template <typename T>
void Abandon(std::unique_ptr<T>& object) {
    T* kept = object.release();
#if defined(__SANITIZE_ADDRESS__)
    if (kept != nullptr) __lsan_ignore_object(kept);
#else
    (void)kept;
#endif
}

}  // namespace midi
