#pragma once
#include <string>
#include <vector>

namespace midi {

// Two identical USB MIDI devices get identical client names on the ALSA
// sequencer; the listed names ("CLIENT:PORT C:P", AlsaSequencer::ListedName)
// then differ only in the client number. The desktop platform names the second such device "NAME (2)", and so
// on, and discovery relies on that. Among the clients of one list with the same
// name, the first (lowest client number: the first plugged in) keeps its name,
// the k-th becomes "NAME (k)". Names of another shape are left as they are.
std::vector<std::string> NumberIdenticalClients(const std::vector<std::string>& names);

}  // namespace midi
