#include "midi/jack/jack_claim_key.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace midi {

namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

}  // namespace

std::string JackClaimKey(const std::string& server, const std::string& portName) {
    return "jack/" + server + "/" + portName;
}

std::string JackServerIdentity() {
    // libjack's defaults: the server named by JACK_DEFAULT_SERVER, else "default";
    // its sockets in /dev/shm, named with the user's id unless
    // JACK_PROMISCUOUS_SERVER lets users share one.
    std::string name = Environment("JACK_DEFAULT_SERVER");
    if (name.empty()) name = "default";
    const std::string user = std::getenv("JACK_PROMISCUOUS_SERVER") != nullptr ? "any" : std::to_string(getuid());
    struct stat folder {};
    const std::string place = stat("/dev/shm", &folder) == 0 ? std::to_string(folder.st_dev) : "-";
    return place + "/" + user + "/" + name;
}

}  // namespace midi
