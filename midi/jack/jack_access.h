#pragma once

namespace midi {

// Whether a JACK server of this user (JACK_DEFAULT_SERVER, else "default") has
// its socket up. Asked before libjack is: with no server, libjack's start-up
// prints complaints of its own (its metadata database) that no callback silences.
bool JackServerSocketPresent(const char* folder = "/dev/shm");

}  // namespace midi
