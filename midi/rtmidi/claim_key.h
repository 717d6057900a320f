#pragma once
#include <string>

namespace midi {

// What a port claim is keyed on: what identifies the port to its backend, never
// the name as the lists show it. The sequencer's names of identical devices are
// numbered in plug-in order and change as devices come and go; two JACK servers
// may each have a port of the same name.

// ALSA: the sequencer address "C:P" at the end of RtMidi's name ("CLIENT:PORT
// C:P"), whatever the client is listed as. A name without one is keyed whole.
std::string AlsaClaimKey(const std::string& listedName);

// JACK: the server and the port's full name ("client:port").
std::string JackClaimKey(const std::string& server, const std::string& portName);

// The JACK server that this process's clients reach, as libjack finds it: its
// socket folder (/dev/shm, which may be private to a mount namespace), the user
// (unless servers are shared between users) and the server's name.
std::string JackServerIdentity();

}  // namespace midi
