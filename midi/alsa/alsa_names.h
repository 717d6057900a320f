#pragma once
#include <string>
#include <vector>

namespace midi {

// Two identical USB MIDI devices get identical client names on the ALSA
// sequencer; the listed names ("CLIENT:PORT C:P", AlsaSequencer::ListedName)
// then differ only in the client number. The desktop platform names the second such device "NAME (2)", and so
// on, and discovery relies on that. Among the clients of one list with the same
// name, the one with the lowest client number keeps its name, the k-th by
// number becomes "NAME (k)". (The kernel numbers a card's client by the card's
// index, the lowest free one: not always the order in which they were plugged
// in.) Names of another shape are left as they are.
std::vector<std::string> NumberIdenticalClients(const std::vector<std::string>& names);

}  // namespace midi
