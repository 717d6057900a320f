// trv-sim-device: the simulated MERQ TRV-62 behind virtual ports of the system's
// MIDI service (the ALSA sequencer, or JACK where ALSA is absent), or on the raw
// MIDI file of a USB MIDI gadget, for trying the updater without hardware and
// for end-to-end tests.
//
//   trv-sim-device [--instance N | --name NAME] [--api alsa|jack | --rawmidi PATH]
//                  [--scenario NAME[,NAME...]] [--delay MS] [--dump FILE]
//                  [--main-version V] [--boot-version V] [--sub-version V]
//                  [--version-bytes AREA=HEX]...
//
// It prints "ready" once its ports are open and runs until SIGINT or SIGTERM.
// Every host frame outside the device's exchange prints a line beginning
// "exchange violation:", and the program then ends with status 4.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/device_runner.h"
#include "sim/rawmidi_file.h"
#include "sim/device_ports.h"
#include "sim/scenarios.h"
#include "sim/sim_device.h"

namespace {

// Set in a signal handler, and read in one: lock-free, so safe there.
std::atomic<bool> g_stop{false};
std::atomic<bool> g_violated{false};
static_assert(std::atomic<bool>::is_always_lock_free);
constexpr int kExitViolation = 4;
// The run loop ends at the next turn; should the ports' teardown wait on a MIDI
// server that no longer answers, the process still ends 3 s after the signal.
void OnAlarm(int) { _exit(g_violated ? kExitViolation : 0); }
void OnSignal(int) {
    g_stop = true;
    signal(SIGALRM, OnAlarm);
    alarm(3);
}

// The usage: to stdout with status 0 when asked for (--help), else to stderr with 2.
int Usage(bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: trv-sim-device [--instance N | --name NAME] [--api alsa|jack | --rawmidi PATH]\n"
                 "                      [--scenario NAME[,NAME...]]\n"
                 "                      [--delay MS] [--dump FILE] [--main-version V] [--boot-version V]\n"
                 "                      [--sub-version V] [--version-bytes boot|sub|main=HEX]...\n"
                 "scenarios: %s\n",
                 sim::ScenarioNames().c_str());
    return asked ? 0 : 2;
}

// "main=31e92200": any four bytes as an area's version field, also those no
// text option can carry (a NUL, a line feed, bytes above 0x7F).
bool VersionBytes(const std::string& value, sim::SimConfig& config) {
    const size_t equals = value.find('=');
    if (equals == std::string::npos || value.size() - equals - 1 != 8) return false;
    const std::string area = value.substr(0, equals);
    std::string* version = area == "boot"   ? &config.bootVersion
                           : area == "sub"  ? &config.subVersion
                           : area == "main" ? &config.mainVersion
                                            : nullptr;
    if (version == nullptr) return false;
    std::string bytes;
    for (size_t i = equals + 1; i < value.size(); i += 2) {
        const std::string pair = value.substr(i, 2);
        char* end = nullptr;
        const long byte = std::strtol(pair.c_str(), &end, 16);
        if (*end != '\0' || pair.find_first_of("+- ") != std::string::npos) return false;
        bytes += static_cast<char>(byte);
    }
    *version = bytes;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "MERQ TRV-62";
    std::string api = "auto";
    std::string rawmidi;
    std::string dump;
    sim::SimConfig config;
    std::string scenarios;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--help" || arg == "-h") {
            return Usage(true);
        } else if (arg == "--instance" && hasValue) {
            const int n = std::atoi(argv[++i]);
            if (n < 1 || n > 20) return Usage();
            name = n == 1 ? "MERQ TRV-62" : "MERQ TRV-62 (" + std::to_string(n) + ")";
        } else if (arg == "--name" && hasValue) {
            name = argv[++i];
        } else if (arg == "--api" && hasValue) {
            api = argv[++i];
        } else if (arg == "--rawmidi" && hasValue) {
            rawmidi = argv[++i];
        } else if (arg == "--scenario" && hasValue) {
            scenarios = argv[++i];
        } else if (arg == "--delay" && hasValue) {
            config.replyDelayMs = std::atoi(argv[++i]);
        } else if (arg == "--dump" && hasValue) {
            dump = argv[++i];
        } else if (arg == "--main-version" && hasValue) {
            config.mainVersion = argv[++i];
        } else if (arg == "--boot-version" && hasValue) {
            config.bootVersion = argv[++i];
        } else if (arg == "--sub-version" && hasValue) {
            config.subVersion = argv[++i];
        } else if (arg == "--version-bytes" && hasValue) {
            if (!VersionBytes(argv[++i], config)) return Usage();
        } else {
            return Usage();
        }
    }
    if (!sim::ApplyScenarios(scenarios, config)) return Usage();

    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    sim::SimDevice device(config);
    sim::DeviceRunner runner(device, dump);
    // The transport goes before the runner and the device it delivers to.
    std::unique_ptr<sim::RawMidiFile> file;
    std::unique_ptr<sim::DevicePorts> ports;
    sim::DevicePorts* opened = nullptr;  // the runner's sender sends through it
    std::string failure;
    std::string where;
    if (!rawmidi.empty()) {
        file = std::make_unique<sim::RawMidiFile>();
        failure = file->Open(rawmidi, runner);
        where = rawmidi;
    } else {
        // The sender is in place before the ports open: the runner answers from then on.
        runner.SetSender([&opened](const std::vector<uint8_t>& bytes) {
            return opened != nullptr && opened->Send(bytes.data(), bytes.size());
        });
        ports = sim::DevicePorts::Open(
            api, {name}, [&runner](const uint8_t* data, size_t size) { runner.Receive({data, data + size}); },
            &failure);
        opened = ports.get();
        if (ports) where = ports->ApiName();
    }
    if (!failure.empty()) {
        std::fprintf(stderr, "trv-sim-device: %s\n", failure.c_str());
        return 1;
    }
    std::printf("ready: \"%s\" on %s\n", name.c_str(), where.c_str());
    std::fflush(stdout);
    runner.Run(g_stop, g_violated);
    return g_violated ? kExitViolation : 0;
}
