// Updater-sim: the same program on the in-process virtual MIDI service, with a
// simulated device attached as "MERQ TRV-62". The demo, and a way to try the
// updater without hardware.
#include <cstdio>
#include <string>
#include <vector>

#include "app/application.h"
#include "sim/simulated_system.h"

namespace {
// The simulated device, made by the window's service factory, lives as long as
// the program runs.
sim::SimulatedSystem* g_system = nullptr;
size_t g_violationsShown = 0;

// The device judges every frame the window sends against its exchange; a frame
// outside it is printed on standard error as the operation ends.
void PrintNewExchangeViolations() {
    if (g_system == nullptr) return;
    const std::vector<std::string> violations = g_system->device.ExchangeViolations();
    for (size_t i = g_violationsShown; i < violations.size(); ++i)
        std::fprintf(stderr, "exchange violation: %s\n", violations[i].c_str());
    g_violationsShown = violations.size();
}
}  // namespace

int main(int argc, char** argv) {
    // How each operation ended, one line on standard output once the window
    // shows it: "outcome completed 108" (the string number of what the window
    // says), "outcome failed 117", "outcome closing 0". The demo waits for it.
    theApp.SetOutcomeReport([](const OperationEvents::Outcome& outcome, int messageId) {
        using End = OperationEvents::Outcome::End;
        const char* end = outcome.end == End::Completed ? "completed" : outcome.end == End::Closing ? "closing" : "failed";
        PrintNewExchangeViolations();
        std::printf("outcome %s %d\n", end, messageId);
        std::fflush(stdout);
    });
    return theApp.Run(argc, argv, [] {
        auto system = std::make_unique<sim::SimulatedSystem>();
        g_system = system.get();
        return system;
    });
}
