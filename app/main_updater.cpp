// Updater: the firmware updater on the system's MIDI service.
#include "app/application.h"
#include "midi/system_service.h"

int main(int argc, char** argv) {
    return theApp.Run(argc, argv, [] { return midi::CreateSystemMidiService(); }, &midi::SystemMidiProblem);
}
