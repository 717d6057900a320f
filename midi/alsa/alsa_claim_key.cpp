/*
 * Turns a listed port name into a claim key, with separate prefixes so that an address key never
 * equals a name key.
 */
#include "midi/alsa/alsa_claim_key.h"

namespace midi {

namespace {

bool IsNumber(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::string AlsaClaimKey(const std::string& listedName) {
    const size_t space = listedName.rfind(' ');
    if (space != std::string::npos) {
        const std::string address = listedName.substr(space + 1);
        const size_t colon = address.find(':');
        if (colon != std::string::npos && IsNumber(address.substr(0, colon)) && IsNumber(address.substr(colon + 1))) {
            // "Synth:MIDI 1 24:0" gives "alsa/24:0"; "Synth" has no space and gives
            // "alsa-name/Synth".
            return "alsa/" + address;
        }
    }
    return "alsa-name/" + listedName;
}

}  // namespace midi
