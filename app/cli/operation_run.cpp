#include "app/cli/operation_run.h"

#include <condition_variable>
#include <mutex>

#include "app/cli/signals.h"
#include "platform/clock.h"

std::optional<OperationEvents::Outcome> RunOperation(UpdaterCore& core, const CliFeedback& feedback, bool update,
                                                    int32_t outIndex, int32_t inIndex) {
    std::mutex lock;
    std::condition_variable wake;
    bool interrupted = false;
    cli_signals::OnInterrupt([&] {
        core.BeginClosing();
        {
            std::lock_guard<std::mutex> guard(lock);
            interrupted = true;
        }
        wake.notify_all();
    });
    if (update) {
        core.OnExecute(outIndex, inIndex);
    } else {
        core.OnVersionCheck(outIndex, inIndex);
    }
    // The worker's end is looked at every 20 ms; a signal wakes the wait at once.
    {
        std::unique_lock<std::mutex> guard(lock);
        while (!interrupted && !core.WorkersFinished()) wake.wait_for(guard, std::chrono::milliseconds(20));
    }
    cli_signals::OnInterrupt(nullptr);
    if (cli_signals::Interrupted()) {
        core.OnDestroy();
        // The worker hands its outcome over before it ends; should it never end
        // (a MIDI server that no longer answers), the signal's bound ends the program.
        while (!core.WorkersFinished()) platform::SleepRealMs(5);
    }
    return feedback.LastOutcome();
}
