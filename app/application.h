#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/instance_number.h"
#include "app/operation_presenter.h"
#include "app/scan_verdict.h"
#include "midi/midi_service.h"
#include "platform/instance_lock.h"

// How long the program may take to end once its window has closed.
constexpr int64_t kTeardownLimitMs = 5000;

// The application object: reserves this copy's instance number (1 to 20) with
// one named lock per number, then runs the main dialog. The MIDI service is made
// only once a number is reserved, so a refused copy opens no port.
class DI2rUriziruRiz {
public:
    using ServiceFactory = std::function<std::unique_ptr<midi::MidiService>()>;

    // The entry point's one call: starts the window framework and InitInstance.
    // `midiProblem` tells the dialog why it may find no device.
    int Run(int argc, char** argv, ServiceFactory makeService, MidiProblemCheck midiProblem = {});
    bool InitInstance();
    // Called with the outcome of each operation, and the string-table number of
    // what the window says of it, once the window shows it on the screen
    // (Updater-sim prints it for the demo).
    void SetOutcomeReport(OperationPresenter::OutcomeHook report) { m_outcomeReport = std::move(report); }

    platform::InstanceLock m_hMutex;
    int m_instance = 0;

private:
    ServiceFactory m_makeService;
    MidiProblemCheck m_midiProblem;
    OperationPresenter::OutcomeHook m_outcomeReport;
};

extern DI2rUriziruRiz theApp;
