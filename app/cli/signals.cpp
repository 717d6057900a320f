#include "app/cli/signals.h"
#include "platform/clock.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

namespace cli_signals {

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<int> g_status{0};
std::atomic<int64_t> g_boundMs{kBoundMs};
std::mutex g_handlerLock;
std::function<void()> g_handler;  // under g_handlerLock

sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void Say(const char* text) {
    // Straight to the file: stdio may be held by the thread that is stuck.
    const ssize_t written = write(STDERR_FILENO, text, std::strlen(text));
    (void)written;
}

// Waits for the first stop signal, flags it, then ends the process on the
// second one or when the bound has passed, whichever comes first. Real time: the
// bound is for a process that has to end, not a protocol time-out.
void Watch(sigset_t set) {
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    {
        std::lock_guard<std::mutex> lock(g_handlerLock);
        if (g_handler) g_handler();
        g_interrupted.store(true);
    }
    const int64_t bound = g_boundMs.load();
    const auto deadline = platform::Clock::RealDeadline(bound);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - platform::Clock::Now());
        if (left.count() <= 0) {
            char text[96];
            std::snprintf(text, sizeof text, "trv-update: interrupted, and not done closing after %lld s: ended.\n",
                          static_cast<long long>(bound / 1000));
            Say(text);
            std::_Exit(g_status.load());
        }
        const timespec wait{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
        if (sigtimedwait(&set, nullptr, &wait) > 0) {
            Say("trv-update: interrupted twice: ended.\n");
            std::_Exit(g_status.load());
        }
        // EAGAIN (the bound has passed) or EINTR: the loop decides.
    }
}

}  // namespace

void Install(int interruptedStatus) {
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    const sigset_t set = StopSignals();
    // Blocked here, before any other thread exists, so that every thread
    // inherits the mask and only the watcher takes them.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    g_status.store(interruptedStatus);
    std::thread(&Watch, set).detach();
}

bool Interrupted() { return g_interrupted.load(); }

void OnInterrupt(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(g_handlerLock);
    g_handler = std::move(handler);
    // The signal came before: the handler runs now, as it would have then.
    if (g_interrupted.load() && g_handler) g_handler();
}

void SetBound(int64_t ms) { g_boundMs.store(ms); }

void SettleStatus(int status) { g_status.store(status); }

}  // namespace cli_signals
