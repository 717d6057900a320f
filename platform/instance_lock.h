#pragma once
#include <cstdint>
#include <string>

namespace platform {

// A named lock for one user: every process of the same user finds it by name,
// creating it tells whether the name was taken, and the system drops it when the
// process ends, however it ends. Other users can neither take nor block it.
// Linux: a flock'd file in the user's runtime folder, $XDG_RUNTIME_DIR/trv-updater
// (or, where that is not set or not the user's own, that of the user's login
// session, /run/user/UID/trv-updater, which a bare su or ssh copy shares with
// the desktop's), and one in ~/.cache/trv-updater in the home that the password
// database gives the effective user: there alone where the user has no runtime
// folder, and beside the runtime folder's where that is the login session's,
// since a copy started before the session began holds its number there. A
// private runtime folder (a test's, a sandbox's) keeps its numbers to itself.
// Every folder is mode 0700, each on the way opened without following links
// and checked for its owner; the cache folder's files carry the host's name,
// so that a home shared over the network does not share the numbers.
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
    intptr_t m_second = kNone;  // Linux: the cache folder's file beside the runtime folder's
};

}  // namespace platform
