#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

#ifdef _WIN32
// The system's slim lock and condition variable. mingw's std::mutex and
// std::condition_variable (POSIX threads model) wait on semaphores and events:
// every wake is a kernel call, and under Wine a round trip to its server
// process (about 20 times the cost of these). Same shape as the std types, so
// std::unique_lock and std::lock_guard work with them.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    bool try_lock();
    void unlock();
    void* native_handle() { return &m_lock; }

private:
    void* m_lock = nullptr;  // an SRWLOCK: one pointer, zero when free
};

class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    void notify_one();
    void notify_all();
    void wait(std::unique_lock<Mutex>& lock);
    // May wake early (as the std one may); callers recheck their condition.
    std::cv_status wait_until(std::unique_lock<Mutex>& lock, std::chrono::steady_clock::time_point deadline);

    template <typename Predicate>
    void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
        while (!ready()) wait(lock);
    }
    template <typename Predicate>
    bool wait_until(std::unique_lock<Mutex>& lock, std::chrono::steady_clock::time_point deadline, Predicate ready) {
        while (!ready()) {
            if (wait_until(lock, deadline) == std::cv_status::timeout) return ready();
        }
        return true;
    }

private:
    void* m_condition = nullptr;  // a CONDITION_VARIABLE: one pointer, zero when unused
};
#else
using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;
#endif

}  // namespace platform
