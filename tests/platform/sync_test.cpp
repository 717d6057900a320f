// The lock, condition and event every thread hand-over goes through (the
// system's own on Windows, the std ones elsewhere).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/event.h"
#include "platform/sync.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(Sync, TheLockKeepsThreadsApart) {
    platform::Mutex mutex;
    // Both threads add 100000, so an update lost to a race would leave the total below 200000.
    long counter = 0;  // plain: only the lock orders the increments
    auto add = [&] {
        for (int i = 0; i < 100000; ++i) {
            std::lock_guard<platform::Mutex> lock(mutex);
            ++counter;
        }
    };
    std::thread other(add);
    add();
    other.join();
    EXPECT_EQ(counter, 200000);
    ASSERT_TRUE(mutex.try_lock());
    bool taken = true;
    // The second attempt needs its own thread, because trying a std::mutex again on the thread
    // that holds it is undefined. Starting taken at true makes the check fail unless try_lock
    // really returned false.
    std::thread([&] {
        taken = mutex.try_lock();
        if (taken) mutex.unlock();
    }).join();
    EXPECT_FALSE(taken) << "a held lock was taken again";
    mutex.unlock();
}

TEST(Sync, ConditionWaitsEndAtTheDeadlineOrWhenTheConditionHolds) {
    platform::Mutex mutex;
    platform::ConditionVariable condition;
    bool ready = false;
    {
        std::unique_lock<platform::Mutex> lock(mutex);
        const auto start = Clock::now();
        // Nothing sets ready yet, so this wait can end only by its deadline, and the predicate's
        // false value is returned.
        EXPECT_FALSE(condition.wait_until(lock, start + milliseconds(30), [&] { return ready; }));
        EXPECT_GE(Clock::now() - start, milliseconds(30)) << "a wait ended before its deadline";
    }
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        std::lock_guard<platform::Mutex> lock(mutex);
        ready = true;
        condition.notify_all();
    });
    std::unique_lock<platform::Mutex> lock(mutex);
    // Either thread may get the lock first. If the setter already ran, the predicate is true on
    // entry and the missed notify does not matter. The 30 s only bound a failure.
    EXPECT_TRUE(condition.wait_until(lock, Clock::now() + std::chrono::seconds(30), [&] { return ready; }));
    // Had the wait timed out, the setter could still need this lock, so it is released before the
    // join.
    lock.unlock();
    setter.join();
}

TEST(Sync, AnEventWakesOneWaitAndResetsItself) {
    platform::AutoResetEvent event;
    event.Set();
    EXPECT_TRUE(event.Wait(1));
    const auto start = Clock::now();
    EXPECT_FALSE(event.Wait(30)) << "the event did not reset itself";
    EXPECT_GE(Clock::now() - start, milliseconds(30));
    // A Set with no waiter is remembered, as the first wait showed, so Reset has to cancel it.
    event.Set();
    event.Reset();
    EXPECT_FALSE(event.Wait(1));

    std::atomic<bool> woke{false};
    std::thread waiter([&] { woke = event.Wait(30000); });
    std::this_thread::sleep_for(milliseconds(20));
    event.Set();
    waiter.join();
    EXPECT_TRUE(woke.load());
}

}  // namespace
