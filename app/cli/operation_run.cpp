#include "app/cli/operation_run.h"

#include <condition_variable>
#include <mutex>

#include "app/cli/signals.h"
#include "platform/clock.h"

namespace {
// Longer than any operation can last: two passes of an update of this release,
// each its identity (31 s), begin (30 s), two erases of up to seven frames each
// waiting 30 s and the 30 s for a quiet line, and 1024 blocks of up to 32
// attempts of 1.1 s and 2 s for late answers: about 21.7 h.
constexpr int64_t kOperationBoundMs = 24LL * 60 * 60 * 1000;
}  // namespace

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
    // Every wait of an operation has its bound, so it ends within kOperationBoundMs;
    // a worker still running then is taken for stuck and closed as a signal would.
    bool stuck = false;
    {
        const auto bound = platform::Clock::Deadline(kOperationBoundMs);
        std::unique_lock<std::mutex> guard(lock);
        while (!interrupted && !core.WorkersFinished()) {
            if (platform::Clock::Now() >= bound) {
                stuck = true;
                break;
            }
            wake.wait_for(guard, std::chrono::milliseconds(20));
        }
    }
    cli_signals::OnInterrupt(nullptr);
    if (cli_signals::Interrupted() || stuck) {
        core.OnDestroy();
        // The worker hands its outcome over before it ends; should it never end
        // (a MIDI server that no longer answers), the closing has handed it over,
        // and the core keeps what the worker still uses.
        const auto until = platform::Clock::RealDeadline(cli_signals::kBoundMs);
        while (!core.WorkersFinished() && platform::Clock::Now() < until) platform::SleepRealMs(5);
    }
    return feedback.LastOutcome();
}
