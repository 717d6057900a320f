#include "platform/instance_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace platform {

// A lock file per name in a folder only this user can enter: flock() on it is
// held while the file is open and dropped by the kernel when the process ends,
// however it ends. Another user can neither take nor block the names. The files
// stay (empty); an unlocked file blocks nothing.

namespace {

// A folder of ours: a directory (not a link) owned by this user, closed to others.
bool IsPrivateFolder(const std::string& path) {
    struct stat info{};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
           (info.st_mode & 077) == 0;
}

std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return {};
}

// Creates `path` with mode 0700 unless it exists; true when it is then a private folder.
bool MakePrivateFolder(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return IsPrivateFolder(path);
}

}  // namespace

std::string InstanceLock::LockFolder() {
    // The user's runtime folder, as the desktop sets it up (0700, ours, gone at logout).
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        const std::string base(runtime);
        if (IsPrivateFolder(base) && MakePrivateFolder(base + "/trv-updater")) return base + "/trv-updater";
    }
    // Without one (a bare su or ssh session): a folder in the user's home.
    const std::string home = HomeFolder();
    if (home.empty()) return {};
    const std::string cache = home + "/.cache";
    if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) return {};
    const std::string folder = cache + "/trv-updater";
    return MakePrivateFolder(folder) ? folder : std::string();
}

InstanceLock::Result InstanceLock::Create(const std::string& name) {
    Release();
    const std::string folder = LockFolder();
    if (folder.empty() || name.empty() || name.find('/') != std::string::npos) return Result::Failed;
    const std::string path = folder + "/" + name + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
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
