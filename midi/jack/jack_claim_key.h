#pragma once
#include <string>

namespace midi {

// What a port claim (midi/port_claim.h) is keyed on: what identifies the port
// to its backend, never the name alone: two JACK servers may each have a port
// of the same name.

// The server and the port's full name ("client:port").
std::string JackClaimKey(const std::string& server, const std::string& portName);

// The JACK server that this process's clients reach, as libjack finds it: its
// socket folder (/dev/shm, which may be private to a mount namespace), the user
// (unless servers are shared between users) and the server's name.
std::string JackServerIdentity();

}  // namespace midi
