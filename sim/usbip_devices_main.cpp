// trv-usbip-devices: class-compliant USB MIDI devices, each with the simulated
// MERQ TRV-62 behind it, plugged into this machine's kernel over USB/IP (its
// virtual host controller, vhci_hcd), for tests in the test VM. snd-usb-audio
// binds them as it binds hardware, and the device's side makes no sound card
// of its own (a gadget on dummy_hcd makes two, so only 16 fit in the kernel's
// 32): twenty devices take twenty cards. Needs root and the vhci-hcd module.
//
//   trv-usbip-devices [--count N] [--product NAME] [--dump-dir DIR]
//
// Device N is plugged in once device N-1's sound card is there, so that the
// kernel numbers the cards and their sequencer clients, and so the names of
// identical devices, in plug order. Prints "device N: port P, usb-vhci_hcd.C-R,
// card K" for each, then "ready"; device N's MAIN area is written to
// DIR/main-N.bin after each update, and the device's events are printed
// ("device N: update ended: ..."). Each device judges every host frame against
// its exchange: one outside it prints "device N: exchange violation: ...", and
// the program then ends with status 4. `echo P > /sys/devices/platform/vhci_hcd.0/detach`
// unplugs one. Runs until SIGINT or SIGTERM; the devices go with the program.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "sim/device_runner.h"
#include "sim/sim_device.h"
#include "sim/usbip_midi_device.h"
#include "sim/vhci_attach.h"

namespace {

// Set in a signal handler: lock-free, so safe there.
std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);
void OnSignal(int) { g_stop = true; }
// Set by any device's runner when a host frame was outside the device's exchange.
std::atomic<bool> g_violated{false};
constexpr int kExitViolation = 4;

// snd-usb-audio's probe over an emulated CPU takes a few seconds.
constexpr int kCardWaitMs = 120000;

struct Plugged {
    Plugged(int n, const std::string& dumpDir)
        : device(sim::SimConfig{}),
          runner(device, dumpDir.empty() ? "" : dumpDir + "/main-" + std::to_string(n) + ".bin") {
        runner.SetLabel("device " + std::to_string(n) + ": ");
    }
    sim::SimDevice device;
    sim::DeviceRunner runner;
    std::unique_ptr<sim::UsbipMidiDevice> usb;  // goes before the runner it delivers to
    std::thread running;                        // joined before the connection closes
};

// The number of the sound card the kernel made for the device at `usbPath`
// ("... at usb-vhci_hcd.0-3, high speed" in /proc/asound/cards), or -1.
int CardAt(const std::string& usbPath) {
    std::ifstream cards("/proc/asound/cards");
    std::string line;
    int card = -1;
    while (std::getline(cards, line)) {
        if (line.size() > 1 && line[1] != ' ') card = std::atoi(line.c_str());  // " 3 [TRV62 ]: USB-Audio - ..."
        if (line.find(" at " + usbPath + ",") != std::string::npos) return card;
    }
    return -1;
}

int Usage() {
    std::fprintf(stderr, "usage: trv-usbip-devices [--count N] [--product NAME] [--dump-dir DIR]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 20;
    std::string product = "MERQ TRV-62";
    std::string dumpDir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--count" && i + 1 < argc) {
            count = std::atoi(argv[++i]);
            if (count < 1 || count > 100) return Usage();
        } else if (arg == "--product" && i + 1 < argc) {
            product = argv[++i];
        } else if (arg == "--dump-dir" && i + 1 < argc) {
            dumpDir = argv[++i];
        } else {
            return Usage();
        }
    }
    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    std::vector<std::unique_ptr<Plugged>> devices;
    int status = 0;
    for (int n = 1; n <= count && !g_stop; ++n) {
        int ends[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            std::perror("trv-usbip-devices: socketpair");
            status = 1;
            break;
        }
        auto plugged = std::make_unique<Plugged>(n, dumpDir);
        Plugged& p = *plugged;
        devices.push_back(std::move(plugged));
        const sim::UsbStrings strings{"TRV test", product, "TRV" + std::to_string(n)};
        p.usb = std::make_unique<sim::UsbipMidiDevice>(ends[0], strings, p.runner, "device " + std::to_string(n));
        p.running = std::thread([&p] { p.runner.Run(g_stop, g_violated); });
        sim::VhciPort port;
        const std::string failure = sim::AttachToVhci(ends[1], static_cast<uint32_t>(n), &port);
        close(ends[1]);  // the kernel holds its own reference
        if (!failure.empty()) {
            std::fprintf(stderr, "trv-usbip-devices: device %d: %s\n", n, failure.c_str());
            status = 1;
            break;
        }
        int card = -1;
        const auto until = platform::Clock::RealDeadline(kCardWaitMs);
        while ((card = CardAt(port.usbPath)) < 0 && platform::Clock::Now() < until && !g_stop) {
            platform::SleepRealMs(20);
        }
        if (card < 0) {
            std::fprintf(stderr, "trv-usbip-devices: device %d at %s: no sound card within %d s\n", n,
                         port.usbPath.c_str(), kCardWaitMs / 1000);
            status = 1;
            break;
        }
        std::printf("device %d: port %d, %s, card %d\n", n, port.port, port.usbPath.c_str(), card);
        std::fflush(stdout);
    }
    if (status == 0 && !g_stop) {
        std::printf("ready: %d devices \"%s\"\n", count, product.c_str());
        std::fflush(stdout);
        while (!g_stop) platform::SleepRealMs(100);
    }
    // The runners stop first, so that none sends on a connection that has
    // gone; then each connection closes (the device is unplugged) before the
    // runner it delivers to goes.
    g_stop = true;
    for (auto& p : devices) {
        if (p->running.joinable()) p->running.join();
    }
    devices.clear();
    return status == 0 && g_violated ? kExitViolation : status;
}
