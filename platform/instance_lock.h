#pragma once
#include <cstdint>
#include <string>

namespace platform {

// A named lock for one user: every process of the same user finds it by name,
// creating it tells whether the name was taken, and the system drops it when the
// process ends, however it ends. Other users can neither take nor block it.
// Linux: a flock'd file in LockFolder(): $XDG_RUNTIME_DIR/trv-updater, or, where
// the user has no runtime folder of its own, ~/.cache/trv-updater in the home
// that the password database gives the effective user (both mode 0700, each
// folder on the way opened without following links and checked for its owner).
// Windows: a named mutex of the user's session, created with initial ownership.
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;

    // NoPrivateFolder: no folder closed to other users could be had for the
    // lock files (Linux), so no name can be taken at all.
    enum class Result { Created, AlreadyExists, Failed, NoPrivateFolder };
    // Takes the name, or says why not.
    Result Create(const std::string& name);
    bool Held() const { return m_handle != kNone; }
    void Release();
    // Where the lock files are; empty when no private folder can be had (Linux).
    static std::string LockFolder();

private:
    static constexpr intptr_t kNone = -1;
    intptr_t m_handle = kNone;  // the file descriptor, or the mutex handle
};

}  // namespace platform
