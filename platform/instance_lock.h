#pragma once
#include <string>

namespace platform {

// A named lock for one user: every process of the same user finds it by name,
// creating it tells whether the name was taken, and the system drops it when the
// process ends, however it ends. Other users can neither take nor block it. It
// lives in LockFolder(): $XDG_RUNTIME_DIR/trv-updater, or, where the user has no
// runtime folder, ~/.cache/trv-updater (both mode 0700).
class InstanceLock {
public:
    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;

    enum class Result { Created, AlreadyExists, Failed };
    // Takes the name, or says why not.
    Result Create(const std::string& name);
    bool Held() const { return m_fd >= 0; }
    void Release();
    // Where the lock files are; empty when no private folder can be had.
    static std::string LockFolder();

private:
    int m_fd = -1;
};

}  // namespace platform
