/*
 * Tells apart clients that share a name, in two passes over the list. The first gathers the
 * distinct client numbers seen under each name, the second uses a number's rank in that set to
 * build the new name. Output order and length match the input.
 */
#include "midi/alsa/alsa_names.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace midi {

namespace {

struct Parsed {
    bool ok = false;
    std::string client;  // the client's name
    int number = 0;      // its client number
};

// "CLIENT:PORT C:P" as the listing writes it.
Parsed Parse(const std::string& name) {
    Parsed parsed;
    const size_t space = name.rfind(' ');
    const size_t colon = name.find(':');
    // In "Synth 24:0" the first colon belongs to the address, after the last space, so there is no
    // client name to take.
    if (space == std::string::npos || colon == std::string::npos || colon >= space) return parsed;
    const std::string address = name.substr(space + 1);
    const size_t split = address.find(':');
    // Empty halves are refused here because the digit test below passes an empty string, on which
    // stoi would throw.
    if (split == std::string::npos || split == 0 || split + 1 == address.size()) return parsed;
    const auto digits = [](const std::string& s) {
        return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) != 0; });
    };
    if (!digits(address.substr(0, split)) || !digits(address.substr(split + 1))) return parsed;
    parsed.ok = true;
    parsed.client = name.substr(0, colon);
    parsed.number = std::stoi(address.substr(0, split));
    return parsed;
}

}  // namespace

std::vector<std::string> NumberIdenticalClients(const std::vector<std::string>& names) {
    std::map<std::string, std::set<int>> clients;  // name -> client numbers, in order
    for (const std::string& name : names) {
        const Parsed parsed = Parse(name);
        if (parsed.ok) clients[parsed.client].insert(parsed.number);
    }
    std::vector<std::string> result;
    result.reserve(names.size());
    for (const std::string& name : names) {
        const Parsed parsed = Parse(name);
        if (!parsed.ok) {
            result.push_back(name);
            continue;
        }
        const std::set<int>& numbers = clients[parsed.client];
        const auto k = std::distance(numbers.begin(), numbers.find(parsed.number)) + 1;
        // With "Synth" at clients 20 and 24, number 24 has k = 2, so "Synth:MIDI 1 24:0" becomes
        // "Synth (2):MIDI 1 24:0".
        result.push_back(k == 1 ? name
                                : parsed.client + " (" + std::to_string(k) + ")" + name.substr(parsed.client.size()));
    }
    return result;
}

}  // namespace midi
