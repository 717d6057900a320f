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

// A runtime folder of this user's: a folder of ours, closed to everyone else.
int OpenRuntime(const std::string& path) {
    if (path.empty() || path[0] != '/') return -1;
    const int base = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info{};
    if (base >= 0 && fstat(base, &info) == 0 && info.st_uid == geteuid() && (info.st_mode & 077) == 0) return base;
    if (base >= 0) close(base);
    return -1;
}

// The login session's runtime folder, as logind makes it.
std::string SessionRuntimePath() { return "/run/user/" + std::to_string(geteuid()); }

struct Folders {
    int runtime = -1;  // RUNTIME/trv-updater
    int cache = -1;    // HOME/.cache/trv-updater
    std::string path;  // the first of them, for messages
    ~Folders() {
        if (runtime >= 0) close(runtime);
        if (cache >= 0) close(cache);
    }
};

// Where this copy takes its numbers (see the class comment).
void OpenLockFolders(Folders* folders) {
    // The user's runtime folder, as the desktop sets it up (0700, ours, gone at
    // logout). Under `sudo -E` it is the calling user's: not ours, so not used.
    const char* named = std::getenv("XDG_RUNTIME_DIR");
    std::string runtime = named != nullptr ? named : "";
    int base = OpenRuntime(runtime);
    if (base < 0) {
        // Without one of its own (a bare su or ssh session), the login session's, where there is one.
        runtime = SessionRuntimePath();
        base = OpenRuntime(runtime);
    }
    if (base >= 0) {
        folders->runtime = OpenOwnFolder(base, "trv-updater", S_IRWXG | S_IRWXO);
        close(base);
        if (folders->runtime >= 0) folders->path = runtime + "/trv-updater";
    }
    // The cache folder where there is no runtime folder, and beside the login
    // session's; never beside a private one.
    std::string resolved = runtime;
    if (char* real = realpath(runtime.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    const bool session = folders->runtime >= 0 && resolved == SessionRuntimePath();
    if (folders->runtime < 0 || session) {
        const std::string home = EffectiveUserHome();
        folders->cache = home.empty() ? -1 : OpenCacheLockFolder(home);
        if (folders->cache >= 0 && folders->path.empty()) folders->path = home + "/.cache/trv-updater";
    }
}

// The name's lock in `folder`: the fd, or -1 with `result` saying why.
int Take(int folder, const std::string& file, InstanceLock::Result* result) {
    const int fd = openat(folder, file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        *result = InstanceLock::Result::Failed;
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        *result = error == EWOULDBLOCK ? InstanceLock::Result::AlreadyExists : InstanceLock::Result::Failed;
        return -1;
    }
    return fd;
}

// The host's name in the cache folder's files: a home shared between machines
// (over NFS, where flock reaches the server) must not share the numbers.
std::string HostPart() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') return "localhost";
    std::string name = host;
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    return name;
}

}  // namespace

std::string InstanceLock::LockFolder() {
    Folders folders;
    OpenLockFolders(&folders);
    return folders.path;
}

InstanceLock::Result InstanceLock::Create(const std::string& name) {
    Release();
    if (name.empty() || name.find('/') != std::string::npos) return Result::Failed;
    Folders folders;
    OpenLockFolders(&folders);
    if (folders.runtime < 0 && folders.cache < 0) return Result::NoPrivateFolder;
    Result result = Result::Created;
    int first = -1, second = -1;
    if (folders.runtime >= 0) first = Take(folders.runtime, name + ".lock", &result);
    if (folders.cache >= 0 && (folders.runtime < 0 || first >= 0)) {
        second = Take(folders.cache, name + "@" + HostPart() + ".lock", &result);
        if (second < 0 && first >= 0) {
            close(first);
            first = -1;
        }
    }
    if (first < 0 && second < 0) return result;
    m_handle = first >= 0 ? first : second;
    m_second = first >= 0 ? second : kNone;
    return Result::Created;
}

void InstanceLock::Release() {
    if (m_handle != kNone) {
        close(static_cast<int>(m_handle));
        m_handle = kNone;
    }
    if (m_second != kNone) {
        close(static_cast<int>(m_second));
        m_second = kNone;
    }
}

}  // namespace platform
