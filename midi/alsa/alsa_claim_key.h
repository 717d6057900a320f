#pragma once
#include <string>

namespace midi {

// What a port claim (midi/port_claim.h) is keyed on: what identifies the port
// to its backend, never the name as the lists show it. The sequencer's names of
// identical devices are numbered by client number and change as devices come
// and go.

// The sequencer address "C:P" at the end of the listed name ("CLIENT:PORT C:P"),
// whatever the client is listed as. A name without one is keyed whole.
std::string AlsaClaimKey(const std::string& listedName);

}  // namespace midi
