#include "midi/jack/jack_access.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace midi {

namespace {
bool IsSocket(const std::string& path) {
    struct stat info{};
    return stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}
}  // namespace

bool JackServerSocketPresent(const char* folder) {
    const char* named = std::getenv("JACK_DEFAULT_SERVER");
    const std::string server = named != nullptr && named[0] != '\0' ? named : "default";
    const std::string uid = std::to_string(getuid());
    // jackd (JACK 2): jack_NAME_UID_0, or jack_NAME_0 for a server that serves
    // every user (JACK_PROMISCUOUS_SERVER); jackd (JACK 1): jack-UID/NAME/jack_0.
    const std::string base = std::string(folder) + "/jack_" + server + "_";
    if (IsSocket(base + uid + "_0") || IsSocket(base + "0")) return true;
    if (IsSocket(std::string(folder) + "/jack-" + uid + "/" + server + "/jack_0")) return true;
    // PipeWire's JACK library talks to the PipeWire daemon instead.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    return runtime != nullptr && IsSocket(std::string(runtime) + "/" + (remote != nullptr ? remote : "pipewire-0"));
}

}  // namespace midi
