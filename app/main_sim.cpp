// Updater-sim: the same program on the in-process virtual MIDI service, with a
// simulated device attached as "MERQ TRV-62". The demo, and a way to try the
// updater without hardware.
#include <cstdio>

#include "app/application.h"
#include "sim/simulated_system.h"

int main(int argc, char** argv) {
    // How each operation ended, one line on standard output once the window
    // shows it: "outcome completed 108" (the string number of what the window
    // says), "outcome failed 117", "outcome closing 0". The demo waits for it.
    theApp.SetOutcomeReport([](const OperationEvents::Outcome& outcome, int messageId) {
        using End = OperationEvents::Outcome::End;
        const char* end = outcome.end == End::Completed ? "completed" : outcome.end == End::Closing ? "closing" : "failed";
        std::printf("outcome %s %d\n", end, messageId);
        std::fflush(stdout);
    });
    return theApp.Run(argc, argv, [] { return std::make_unique<sim::SimulatedSystem>(); });
}
