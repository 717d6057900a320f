// The host's time per block of a full update (1024 blocks of 256 bytes) against
// the simulated device with no device delay, so that what is measured is the
// engine and the MIDI service between host and device.
//   usage: block_overhead_bench [virtual|system] [RUNS]
// virtual: the in-process service, the done flag set before the send returns.
// system:  the system's MIDI service as Updater uses it, with the device behind
//          it (on Windows: the system MIDI API on the stand-in library in its
//          device mode, TRV_STANDIN_DEVICE="MERQ TRV-62", beside this program;
//          with TRV_STANDIN_DONE=before-return it, too, is done before the send
//          returns, so that the port's 1 ms done poll does not count).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/updater_core.h"
#include "midi/midi_service.h"
#include "midi/system_service.h"
#include "midi/virtual/virtual_midi_service.h"
#include "sim/sim_device.h"
#include "sim/virtual_attachment.h"

namespace {

using Clock = std::chrono::steady_clock;

// The front end as the benchmark sees it: times the write step.
class TimingEvents : public OperationEvents {
public:
    void Started(Operation) override {}
    void Failed(Failure failure) override {
        std::fprintf(stderr, "the update failed (failure %d)\n", static_cast<int>(failure));
        failed = true;
    }
    void StepChanged(int, int) override {}
    void StatusChanged(Status, int, int) override {}
    void ProgressStarted(Phase phase, int total) override {
        if (phase == Phase::Write && total == 262144) start = Clock::now();
    }
    void Progress(Phase phase, int done, int) override {
        if (phase == Phase::Write && done == 262144) end = Clock::now();
    }
    void ProgrammingStarted() override {}
    void DeviceIdentified(int, int) override {}
    void VersionsRead(const AreaVersion (&)[3]) override {}
    void Ended(const Outcome&) override {}
    void RunAsOneStep(const std::function<void()>& steps) override { steps(); }
    Clock::time_point start, end;
    bool failed = false;
};

int PortIndex(midi::MidiService& service, bool output, const char* name) {
    const unsigned count = output ? service.OutGetNumDevs() : service.InGetNumDevs();
    for (unsigned i = 0; i < count; ++i) {
        midi::MidiCaps caps;
        const auto result = output ? service.OutGetDevCaps(i, &caps) : service.InGetDevCaps(i, &caps);
        if (result == 0 && std::strcmp(caps.szPname, name) == 0) return static_cast<int>(i);
    }
    return -1;
}

// One update; the write step's seconds, or a negative number when it failed.
double OneUpdate(midi::MidiService& service) {
    const int out = PortIndex(service, true, "MERQ TRV-62");
    const int in = PortIndex(service, false, "MERQ TRV-62");
    if (out < 0 || in < 0) {
        std::fprintf(stderr, "no port named \"MERQ TRV-62\"\n");
        return -1;
    }
    TimingEvents feedback;
    UpdaterCore core(service, feedback);
    core.StartReceiver();
    core.OnExecute(out, in);
    while (!core.WorkersFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    core.OnDestroy();
    core.JoinReceiver();
    core.JoinWorkers();
    if (feedback.failed) return -1;
    return std::chrono::duration<double>(feedback.end - feedback.start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "virtual";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    std::vector<double> perBlockUs;
    for (int run = 0; run < runs; ++run) {
        double seconds = -1;
        if (which == "virtual") {
            midi::VirtualMidiService service(midi::VirtualMidiService::Completion::BeforeReturn);
            sim::SimDevice device;
            sim::VirtualAttachment attachment(service, device, "MERQ TRV-62");
            seconds = OneUpdate(service);
        } else if (which == "system") {
            // One service for the whole process, as in Updater.
            static std::unique_ptr<midi::MidiService> service = midi::CreateSystemMidiService();
            seconds = OneUpdate(*service);
        } else {
            std::fprintf(stderr, "usage: block_overhead_bench [virtual|system] [RUNS]\n");
            return 2;
        }
        if (seconds < 0) return 1;
        perBlockUs.push_back(seconds / 1024 * 1e6);
    }
    std::sort(perBlockUs.begin(), perBlockUs.end());
    std::printf("%s service: %d updates of 1024 blocks; host time per block: median %.1f us, best %.1f us, "
                "worst %.1f us\n",
                which.c_str(), runs, perBlockUs[perBlockUs.size() / 2], perBlockUs.front(), perBlockUs.back());
    return 0;
}
