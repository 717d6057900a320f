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
};

}  // namespace

std::optional<bool> RunBounded(std::function<bool()> request, int64_t boundMs) {
    auto pending = std::make_shared<Pending>();
    std::thread thread;
    try {
        thread = std::thread([pending, request = std::move(request)] {
            const bool result = request();
            std::lock_guard<platform::Mutex> lock(pending->mutex);
            pending->result = result;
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
    }
    if (!answered) {
        thread.detach();  // waits on the server; holds only what it was given
        return std::nullopt;
    }
    thread.join();
    return pending->result;
}

}  // namespace midi
