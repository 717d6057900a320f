#include "platform/instance_lock.h"

#include <utility>

// What both systems share; Create, Release and LockFolder are in posix/ and win32/.
namespace platform {

InstanceLock::~InstanceLock() { Release(); }

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : m_handle(std::exchange(other.m_handle, kNone)), m_second(std::exchange(other.m_second, kNone)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        Release();
        m_handle = std::exchange(other.m_handle, kNone);
        m_second = std::exchange(other.m_second, kNone);
    }
    return *this;
}

}  // namespace platform
