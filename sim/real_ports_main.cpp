// trv-sim-device: the simulated MERQ TRV-62 behind virtual ports of the system's
// MIDI service (the ALSA sequencer, or JACK where ALSA is absent), for trying
// the updater without hardware and for end-to-end tests.
//
//   trv-sim-device [--instance N | --name NAME] [--api alsa|jack]
//                  [--scenario NAME[,NAME...]] [--delay MS] [--dump FILE]
//                  [--main-version V] [--boot-version V] [--sub-version V]
//
// It prints "ready" once its ports are open and runs until SIGINT or SIGTERM.
#include <rtmidi/RtMidi.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/rtmidi/closed_outputs.h"
#include "sim/scenarios.h"
#include "sim/sim_device.h"

namespace {

volatile sig_atomic_t g_stop = 0;
// The run loop ends at the next turn; should the ports' teardown wait on a MIDI
// server that no longer answers, the process still ends 3 s after the signal.
void OnAlarm(int) { _exit(0); }
void OnSignal(int) {
    g_stop = 1;
    signal(SIGALRM, OnAlarm);
    alarm(3);
}

using Clock = std::chrono::steady_clock;

// Takes what the host sends off RtMidi's thread and carries it out, and sends
// the device's answers when they are due, on one thread of its own.
class Runner {
public:
    Runner(sim::SimDevice& device, RtMidiOut& out, std::string dumpPath)
        : m_device(device), m_out(out), m_dumpPath(std::move(dumpPath)) {
        device.SetSender([this](std::vector<uint8_t> bytes, int64_t delayMs) {
            // Called on the runner's own thread, with m_mutex not held.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_outgoing.push_back({Clock::now() + std::chrono::milliseconds(delayMs), std::move(bytes)});
            m_wake.notify_all();
        });
        device.SetVanishHandler([] { _exit(3); });  // unplugged: gone at once
    }

    void Receive(const std::vector<unsigned char>& message) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_incoming.emplace_back(message.begin(), message.end());
        m_wake.notify_all();
    }

    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (g_stop == 0) {
            if (!m_incoming.empty()) {
                std::vector<uint8_t> message = std::move(m_incoming.front());
                m_incoming.pop_front();
                lock.unlock();
                Time(message);
                m_device.OnHostMessage(message.data(), message.size());
                if (message.size() == 6 && message[1] == 0x52 && message[4] == 0x04) Dump();
                lock.lock();
                continue;
            }
            auto due = Clock::now() + std::chrono::milliseconds(100);
            for (auto it = m_outgoing.begin(); it != m_outgoing.end(); ++it) {
                if (it->due <= Clock::now()) {
                    std::vector<uint8_t> bytes = std::move(it->bytes);
                    m_outgoing.erase(it);
                    lock.unlock();
                    try {
                        m_out.sendMessage(bytes.data(), bytes.size());
                    } catch (const RtMidiError&) {
                    }
                    lock.lock();
                    due = Clock::now();
                    break;
                }
                due = std::min(due, it->due);
            }
            if (due > Clock::now()) m_wake.wait_until(lock, due);
        }
    }

private:
    struct Outgoing {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    // How long the block transfer took, from the first write frame to the end frame.
    void Time(const std::vector<uint8_t>& message) {
        if (message.size() < 6 || message[0] != 0xF0 || message[1] != 0x52) return;
        if (message[4] == 0x01) m_writes = 0;
        if (message[4] == 0x02 && m_writes++ == 0) m_firstWrite = Clock::now();
        if (message[4] == 0x04 && m_writes > 0) {
            const double seconds = std::chrono::duration<double>(Clock::now() - m_firstWrite).count();
            std::printf("transfer: %d write frames in %.3f s\n", m_writes, seconds);
            std::fflush(stdout);
        }
    }
    void Dump() {
        if (m_dumpPath.empty()) return;
        const std::vector<uint8_t> main = m_device.ReadFlash(sim::kMainStart, sim::kAreaSize);
        std::ofstream(m_dumpPath, std::ios::binary).write(reinterpret_cast<const char*>(main.data()),
                                                          static_cast<std::streamsize>(main.size()));
        std::printf("update ended: MAIN written to %s\n", m_dumpPath.c_str());
        std::fflush(stdout);
    }

    sim::SimDevice& m_device;
    RtMidiOut& m_out;
    std::string m_dumpPath;
    Clock::time_point m_firstWrite;
    int m_writes = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::vector<uint8_t>> m_incoming;
    std::deque<Outgoing> m_outgoing;
};

void OnInput(double, std::vector<unsigned char>* message, void* user) {
    if (message != nullptr && !message->empty()) static_cast<Runner*>(user)->Receive(*message);
}

void IgnoreError(RtMidiError::Type, const std::string&, void*) {}

int Usage() {
    std::fprintf(stderr,
                 "usage: trv-sim-device [--instance N | --name NAME] [--api alsa|jack] [--scenario NAME[,NAME...]]\n"
                 "                      [--delay MS] [--dump FILE] [--main-version V] [--boot-version V]\n"
                 "                      [--sub-version V]\nscenarios: %s\n",
                 sim::ScenarioNames().c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "MERQ TRV-62";
    std::string api = "auto";
    std::string dump;
    sim::SimConfig config;
    std::string scenarios;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--instance" && hasValue) {
            const int n = std::atoi(argv[++i]);
            if (n < 1 || n > 20) return Usage();
            name = n == 1 ? "MERQ TRV-62" : "MERQ TRV-62 (" + std::to_string(n) + ")";
        } else if (arg == "--name" && hasValue) {
            name = argv[++i];
        } else if (arg == "--api" && hasValue) {
            api = argv[++i];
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
        } else {
            return Usage();
        }
    }
    if (!sim::ApplyScenarios(scenarios, config)) return Usage();

    signal(SIGINT, OnSignal);
    signal(SIGTERM, OnSignal);

    // The same choice the updater makes: the ALSA sequencer, else JACK.
    std::vector<RtMidi::Api> apis;
    if (api == "alsa" || (api == "auto" && access("/dev/snd/seq", R_OK | W_OK) == 0)) apis.push_back(RtMidi::LINUX_ALSA);
    if (api == "jack" || api == "auto") apis.push_back(RtMidi::UNIX_JACK);
    std::unique_ptr<RtMidiIn> in;
    std::unique_ptr<RtMidiOut> out;
    for (RtMidi::Api candidate : apis) {
        try {
            in = std::make_unique<RtMidiIn>(candidate, name);
            out = std::make_unique<RtMidiOut>(candidate, name);
            in->setErrorCallback(&IgnoreError, nullptr);
            out->setErrorCallback(&IgnoreError, nullptr);
            in->openVirtualPort("MIDI In");
            out->openVirtualPort("MIDI Out");
            break;
        } catch (const RtMidiError&) {
            in.reset();
            out.reset();
        }
    }
    if (!in || !out) {
        std::fprintf(stderr, "trv-sim-device: no MIDI service (ALSA sequencer or JACK server) to attach to\n");
        return 1;
    }

    sim::SimDevice device(config);
    Runner runner(device, *out, dump);
    in->ignoreTypes(false, true, true);
    in->setCallback(&OnInput, &runner);
    std::printf("ready: \"%s\" on %s\n", name.c_str(), RtMidi::getApiName(in->getCurrentApi()).c_str());
    std::fflush(stdout);
    runner.Run();
    in->cancelCallback();
    // Deleting an open JACK output can crash RtMidi: close it, then let it go.
    midi::ClosedOutputs closed(in->getCurrentApi() == RtMidi::UNIX_JACK ? midi::ClosedOutputs::kJackGraceMs : 0);
    closed.Retire(std::move(out));
    return 0;
}
