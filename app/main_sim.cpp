// Updater-sim: the same program on the in-process virtual MIDI service, with a
// simulated device attached as "MERQ TRV-62". The demo, and a way to try the
// updater without hardware.
#include "app/application.h"
#include "sim/simulated_system.h"

int main(int argc, char** argv) {
    return theApp.Run(argc, argv, [] { return std::make_unique<sim::SimulatedSystem>(); });
}
