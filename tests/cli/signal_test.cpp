// trv-update and the stop signals, on the engine against the simulated device:
// the signal comes at a chosen moment of an operation (the device or the
// feedback raises it), and the outcome the command reports, and what the device
// was sent, are checked. Each case runs in a child process of its own: the
// signals are taken by one watcher thread per process, set up before any other
// thread starts, and a first signal starts the process's exit bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "app/cli/cli_feedback.h"
#include "app/cli/exit_codes.h"
#include "app/cli/operation_run.h"
#include "app/cli/signals.h"
#include "engine/updater_core.h"
#include "midi/virtual/virtual_midi_service.h"
#include "sim/sim_device.h"

namespace {

using Clock = std::chrono::steady_clock;

// Waits up to 5 s of real time for `done`.
bool WaitFor(const std::function<bool()>& done) {
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::yield();
    }
    return true;
}

// A SIGINT to this process, taken by the watcher thread before this returns.
void Interrupt() {
    kill(getpid(), SIGINT);
    (void)WaitFor([] { return cli_signals::Interrupted(); });
}

// The feedback of the command, with a look at the end of an operation.
class HookedFeedback : public CliFeedback {
public:
    HookedFeedback() : CliFeedback(CliFeedback::Style::Json, std::fopen("/dev/null", "w")) {}
    std::function<void()> onHandOver;   // before the worker hands its end over
    std::function<void()> onEnd;        // inside that hand-over, before the outcome is kept
    void RunAsOneStep(const std::function<void()>& steps) override {
        if (onHandOver) onHandOver();
        CliFeedback::RunAsOneStep(steps);
    }
    void Ended(const Outcome& outcome) override {
        if (onEnd) std::exchange(onEnd, nullptr)();
        CliFeedback::Ended(outcome);
    }
};

// The in-process service, with a look at each send as the host hands it over,
// before the service takes the frame (on the sending thread).
class HookedService : public midi::VirtualMidiService {
public:
    HookedService() : VirtualMidiService(Completion::BeforeReturn) {}
    std::function<void(const uint8_t*, size_t)> beforeSend;
    std::atomic<int> sentAfterSignal{0};  // frames the service took once the signal had been taken

protected:
    midi::MidiResult Send(midi::MidiHandle handle, Link& link, midi::MIDIHDR* header) override {
        if (beforeSend) beforeSend(header->lpData, header->dwBufferLength);
        const bool taken = cli_signals::Interrupted();
        const midi::MidiResult result = VirtualMidiService::Send(handle, link, header);
        if (taken && result == midi::MMSYSERR_NOERROR) ++sentAfterSignal;
        return result;
    }
};

struct Session {
    HookedService service;
    sim::SimDevice device;
    HookedFeedback feedback;
    std::unique_ptr<UpdaterCore> core;
    // Before the device has each host frame.
    std::function<void(const uint8_t*, size_t)> onFrame;

    Session() {
        service.AddTimedOutputPort("MERQ TRV-62", [this](const uint8_t* b, size_t n, Clock::time_point sentAt) {
            if (onFrame) onFrame(b, n);
            device.OnHostMessage(b, n, sentAt);
        });
        const int in = service.AddInputPort("MERQ TRV-62");
        device.SetSender([this, in](std::vector<uint8_t> bytes, int64_t delayMs) {
            service.SendToHost(in, std::move(bytes), delayMs);
        });
        core = std::make_unique<UpdaterCore>(service, feedback);
        core->StartReceiver();
    }
    bool Closing() const { return core->m_state.m_closing.load(); }
    // Whether every host frame the device had was within its exchange (each one outside it said).
    bool ExchangeKept() const {
        const auto violations = device.ExchangeViolations();
        for (const std::string& v : violations) std::fprintf(stderr, "exchange violation: %s\n", v.c_str());
        return violations.empty();
    }
    ExitCode Operation(bool update) { return ExitCodeForOutcome(RunOperation(*core, feedback, update, 0, 0)); }
};

// Runs `scenario` in a child process; its exit status, or -1 when it did not end.
int InChild(const std::function<int()>& scenario) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        cli_signals::Install(kExitInterrupted);  // before any thread of the child starts
        const int status = scenario();
        std::fflush(stderr);
        _exit(status);
    }
    const auto until = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > until) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr int kPassed = 0;
constexpr int kFailed = 99;

// Ctrl-C while blocks go out at full speed: the signal is taken as the device
// has the 100th block, and nothing more goes out after it.
TEST(Signals, NoFrameGoesOutOnceTheSignalIsTaken) {
    EXPECT_EQ(InChild([] {
                  Session run;
                  std::atomic<size_t> framesAtSignal{0};
                  int writes = 0;
                  run.onFrame = [&](const uint8_t* b, size_t n) {
                      if (n < 5 || b[1] != 0x52 || b[4] != 0x02 || ++writes != 100) return;
                      Interrupt();
                      framesAtSignal = run.device.FrameCount() + 1;  // this one
                  };
                  const ExitCode code = run.Operation(true);
                  run.service.WaitIdle(5000);
                  const size_t frames = run.device.FrameCount();
                  if (code != kExitInterrupted || frames != framesAtSignal.load()) {
                      std::fprintf(stderr, "exit %d; %zu frames after the signal\n", code,
                                   frames - framesAtSignal.load());
                      return kFailed;
                  }
                  return run.ExchangeKept() ? kPassed : kFailed;
              }),
              kPassed);
}

// Ctrl-C as the 100th block is handed to the service, after the worker has
// looked at the closing state: the signal's closing waits until that send is
// done, and nothing goes out after it.
TEST(Signals, ASignalDuringASendLetsNoLaterFrameOut) {
    EXPECT_EQ(InChild([] {
                  Session run;
                  int writes = 0;
                  run.service.beforeSend = [&](const uint8_t* b, size_t n) {
                      if (n < 5 || b[1] != 0x52 || b[4] != 0x02 || ++writes != 100) return;
                      kill(getpid(), SIGINT);
                      // Taken at once where nothing holds it back; with the send
                      // in progress, the closing waits for it.
                      const auto until = Clock::now() + std::chrono::milliseconds(300);
                      while (!cli_signals::Interrupted() && Clock::now() < until) std::this_thread::yield();
                  };
                  const ExitCode code = run.Operation(true);
                  run.service.WaitIdle(5000);
                  if (code != kExitInterrupted || run.service.sentAfterSignal.load() != 0) {
                      std::fprintf(stderr, "exit %d; %d frames taken after the signal\n", code,
                                   run.service.sentAfterSignal.load());
                      return kFailed;
                  }
                  return run.ExchangeKept() ? kPassed : kFailed;
              }),
              kPassed);
}

// The signal comes once the end frame has gone out, as the worker hands the
// end over: the update completed, and says so.
TEST(Signals, AnUpdateWhoseEndFrameWentOutIsCompleted) {
    EXPECT_EQ(InChild([] {
                  Session run;
                  run.feedback.onHandOver = [&run] {
                      Interrupt();
                      (void)WaitFor([&run] { return run.Closing(); });
                  };
                  const ExitCode code = run.Operation(true);
                  run.service.WaitIdle(5000);
                  if (code != kExitCompleted || run.device.LogOf(sim::FrameKind::End).size() != 1) {
                      std::fprintf(stderr, "exit %d, %zu end frames\n", code,
                                   run.device.LogOf(sim::FrameKind::End).size());
                      return kFailed;
                  }
                  return run.ExchangeKept() ? kPassed : kFailed;
              }),
              kPassed);
}

// The signal comes while the worker hands the end of a version check over: the
// command reads the outcome only once the worker has set it.
TEST(Signals, TheOutcomeIsReadOnlyOnceTheWorkerHasSetIt) {
    EXPECT_EQ(InChild([] {
                  Session run;
                  run.feedback.onEnd = [&run] {
                      Interrupt();
                      (void)WaitFor([&run] { return run.Closing(); });
                      // Time for a command that does not wait to read the outcome before it is set.
                      std::this_thread::sleep_for(std::chrono::milliseconds(300));
                  };
                  const ExitCode code = run.Operation(false);
                  if (code != kExitCompleted) {
                      std::fprintf(stderr, "exit %d\n", code);
                      return kFailed;
                  }
                  return run.ExchangeKept() ? kPassed : kFailed;
              }),
              kPassed);
}

}  // namespace
