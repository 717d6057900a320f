#pragma once
#include <cstdint>
#include <functional>

// How trv-update meets the signals a shell or a terminal sends it.
//
// - The first SIGINT or SIGTERM asks the command to stop as the window's close
//   does (the ports close, nothing more is sent to the device) and at the same
//   moment starts the exit bound: whatever the program is doing then (waiting on
//   a MIDI server that no longer answers, say), it ends within kBoundMs with
//   status `interruptedStatus`. A second SIGINT or SIGTERM ends it at once with
//   that status.
// - SIGPIPE is ignored: output to a closed pipe is dropped, the update goes on
//   and the exit status still follows its outcome.
// - SIGHUP is ignored: a dropped terminal must not leave the device half-written.
namespace cli_signals {

constexpr int64_t kBoundMs = 5000;

// Call first thing in main, before any thread starts: the signals are blocked in
// every thread and taken by one watcher thread of their own.
void Install(int interruptedStatus);

// True once the first SIGINT or SIGTERM has come, and the handler given to
// OnInterrupt (if any) has run.
bool Interrupted();

// What the watcher thread does at once, on that thread, when the first SIGINT or
// SIGTERM comes (before Interrupted() becomes true): closing the running
// operation, so that no frame goes out from then on. Replaces the handler given
// before; an empty one removes it, and once this returns the old one is not
// running. Given after the signal came, it runs at once, in this call. Handlers
// take no lock that their caller holds while calling this.
void OnInterrupt(std::function<void()> handler);

// The exit bound from the first signal on, for a command that must outlast
// the bound of processes of its own (update --all, which waits for its units
// and then reports). kBoundMs unless set.
void SetBound(int64_t ms);

// The command's outcome is decided (only the teardown is left): a signal from
// now on ends the process with `status`, not with the interrupted one.
void SettleStatus(int status);

}  // namespace cli_signals
