#include "sim/device_ports.h"

namespace sim {

std::unique_ptr<DevicePorts> DevicePorts::Open(const std::string& api, const Names& names, Receiver receiver,
                                               std::string* failure) {
    std::unique_ptr<DevicePorts> ports;
    // On "auto" the sequencer where it opens (alsa-lib says nothing where it does not).
    const bool alsa = api == "alsa" || api == "auto";
    if (alsa) ports = OpenAlsa(names, receiver);
    if (!ports && (api == "jack" || api == "auto")) ports = OpenJack(names, receiver);
    if (!ports) *failure = "no MIDI service (ALSA sequencer or JACK server) to attach to";
    return ports;
}

}  // namespace sim
