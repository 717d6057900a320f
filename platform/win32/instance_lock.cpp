#include "platform/instance_lock.h"

#include <windows.h>

#include <utility>

namespace platform {

// A named mutex in the user's session, created with initial ownership. The
// system closes the handle when the process ends, however it ends, and the
// name is then free again.

std::string InstanceLock::LockFolder() { return {}; }

InstanceLock::Result InstanceLock::Create(const std::string& name) {
    Release();
    if (name.empty()) return Result::Failed;
    HANDLE mutex = CreateMutexA(nullptr, TRUE, name.c_str());
    if (mutex == nullptr) return Result::Failed;  // counts as taken: the number is skipped
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return Result::AlreadyExists;
    }
    m_handle = reinterpret_cast<intptr_t>(mutex);
    return Result::Created;
}

void InstanceLock::Release() {
    if (m_handle != kNone) {
        CloseHandle(reinterpret_cast<HANDLE>(m_handle));
        m_handle = kNone;
    }
}

}  // namespace platform
