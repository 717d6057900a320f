#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/posix/private_folder.h"

namespace platform {

// A lock file per name in a folder only this user can enter: flock() on it is
// held while the file is open and dropped by the kernel when the process ends,
// however it ends. Another user can neither take nor block the names. The files
// stay (empty); an unlocked file blocks nothing.

namespace {

// The lock folder, opened, and its path; -1 when there is no private one.
int OpenLockFolder(std::string* path) {
    // The user's runtime folder, as the desktop sets it up (0700, ours, gone at
    // logout). Under `sudo -E` it is the calling user's: not ours, so not used.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        const int base = open(runtime, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat info{};
        if (base >= 0 && fstat(base, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 077) == 0) {
            const int folder = OpenOwnFolder(base, "trv-updater", S_IRWXG | S_IRWXO);
            close(base);
            if (folder >= 0) {
                *path = std::string(runtime) + "/trv-updater";
                return folder;
            }
        } else if (base >= 0) {
            close(base);
        }
    }
    // Without one (a bare su or ssh session): a folder in the home that the
    // password database gives this user.
    const std::string home = EffectiveUserHome();
    const int folder = home.empty() ? -1 : OpenCacheLockFolder(home);
    if (folder >= 0) *path = home + "/.cache/trv-updater";
    return folder;
}

}  // namespace

std::string InstanceLock::LockFolder() {
    std::string path;
    const int folder = OpenLockFolder(&path);
    if (folder < 0) return {};
    close(folder);
    return path;
}

InstanceLock::Result InstanceLock::Create(const std::string& name) {
    Release();
    if (name.empty() || name.find('/') != std::string::npos) return Result::Failed;
    std::string path;
    const int folder = OpenLockFolder(&path);
    if (folder < 0) return Result::NoPrivateFolder;
    const int fd = openat(folder, (name + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    close(folder);
    if (fd < 0) return Result::Failed;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? Result::AlreadyExists : Result::Failed;
    }
    m_handle = fd;
    return Result::Created;
}

void InstanceLock::Release() {
    if (m_handle != kNone) {
        close(static_cast<int>(m_handle));
        m_handle = kNone;
    }
}

}  // namespace platform
