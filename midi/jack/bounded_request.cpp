#include "midi/jack/bounded_request.h"

#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/clock.h"
#include "platform/sync.h"

namespace midi {

namespace {

// Shared by the caller and the request's thread: whichever leaves last frees it.
struct Pending {
    platform::Mutex mutex;
    platform::ConditionVariable done;
    std::optional<bool> result;
    bool late = false;  // the caller stopped waiting
    std::shared_ptr<std::atomic<int>> unanswered;
};

}  // namespace

std::optional<bool> RunBounded(std::function<bool()> request, int64_t boundMs,
                               std::shared_ptr<std::atomic<int>> unanswered) {
    auto pending = std::make_shared<Pending>();
    pending->unanswered = std::move(unanswered);
    std::thread thread;
    try {
        thread = std::thread([pending, request = std::move(request)] {
            const bool result = request();
            std::lock_guard<platform::Mutex> lock(pending->mutex);
            pending->result = result;
            if (pending->late && pending->unanswered) pending->unanswered->fetch_sub(1);
            pending->done.notify_all();
        });
    } catch (const std::system_error&) {
        return std::nullopt;  // no thread: not asked, as if unanswered
    }
    bool answered = false;
    {
        std::unique_lock<platform::Mutex> lock(pending->mutex);
        answered = pending->done.wait_until(lock, platform::Clock::RealDeadline(boundMs),
                                            [&] { return pending->result.has_value(); });
        if (!answered) {
            pending->late = true;
            if (pending->unanswered) pending->unanswered->fetch_add(1);
        }
    }
    if (!answered) {
        thread.detach();  // waits on the server; holds only what it was given
        return std::nullopt;
    }
    thread.join();
    return pending->result;
}

}  // namespace midi
