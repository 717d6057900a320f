#include "sim/device_ports.h"

#include "midi/alsa/alsa_access.h"

namespace sim {

std::unique_ptr<DevicePorts> DevicePorts::Open(const std::string& api, const Names& names, Receiver receiver,
                                               std::string* failure) {
    std::unique_ptr<DevicePorts> ports;
    const bool alsa = api == "alsa" || (api == "auto" && midi::CheckSequencerAccess() == midi::SequencerAccess::Open);
    if (alsa) ports = OpenAlsa(names, receiver);
    if (!ports && (api == "jack" || api == "auto")) ports = OpenJack(names, receiver);
    if (!ports) *failure = "no MIDI service (ALSA sequencer or JACK server) to attach to";
    return ports;
}

}  // namespace sim
