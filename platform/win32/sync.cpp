#include "platform/sync.h"

#include <windows.h>

#include <algorithm>

namespace platform {

namespace {
static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));
// The storage is only ever touched by the system's functions.
PSRWLOCK Srw(void*& storage) { return reinterpret_cast<PSRWLOCK>(&storage); }
PSRWLOCK Srw(std::unique_lock<Mutex>& lock) { return static_cast<PSRWLOCK>(lock.mutex()->native_handle()); }
PCONDITION_VARIABLE Condition(void*& storage) { return reinterpret_cast<PCONDITION_VARIABLE>(&storage); }
}  // namespace

void Mutex::lock() { AcquireSRWLockExclusive(Srw(m_lock)); }
bool Mutex::try_lock() { return TryAcquireSRWLockExclusive(Srw(m_lock)) != 0; }
void Mutex::unlock() { ReleaseSRWLockExclusive(Srw(m_lock)); }

void ConditionVariable::notify_one() { WakeConditionVariable(Condition(m_condition)); }
void ConditionVariable::notify_all() { WakeAllConditionVariable(Condition(m_condition)); }

void ConditionVariable::wait(std::unique_lock<Mutex>& lock) {
    SleepConditionVariableSRW(Condition(m_condition), Srw(lock), INFINITE, 0);
}

std::cv_status ConditionVariable::wait_until(std::unique_lock<Mutex>& lock,
                                             std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left > std::chrono::steady_clock::duration::zero()) {
        // Rounded up, so that a wait never ends before its deadline and spins;
        // at most a day per call, below INFINITE (the caller waits again).
        const auto ms = std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 86400000);
        SleepConditionVariableSRW(Condition(m_condition), Srw(lock), static_cast<DWORD>(ms), 0);
    }
    return std::chrono::steady_clock::now() >= deadline ? std::cv_status::timeout : std::cv_status::no_timeout;
}

}  // namespace platform
