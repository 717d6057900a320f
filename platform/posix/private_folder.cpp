#include "platform/posix/private_folder.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform {

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// fstat reads the opened folder itself, so renaming the path afterwards cannot change the answer.
bool OwnedByUs(int fd, mode_t forbidden) {
    struct stat info{};
    return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() && (info.st_mode & forbidden) == 0;
}

// Keeps `fd` when it passes the check, else closes it; returns the result.
int Checked(int fd, mode_t forbidden) {
    if (fd >= 0 && !OwnedByUs(fd, forbidden)) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int OpenDirectoryNoLinks(const std::string& path) {
    if (path.empty() || path[0] != '/') return -1;
    int fd = open("/", kDirectoryFlags);
    size_t start = 1;
    while (fd >= 0 && start < path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string component = path.substr(start, end - start);
        start = end + 1;
        if (component.empty() || component == ".") continue;
        // A ".." counts as a failure: `next` is -1, `fd` is still closed and the loop ends.
        // "/home//u/." opens home, then u.
        const int next = component == ".." ? -1 : openat(fd, component.c_str(), kDirectoryFlags);
        close(fd);
        fd = next;
    }
    return fd;
}

int OpenOwnFolder(int parent, const char* name, mode_t forbidden, bool make) {
    if (make && mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return -1;
    return Checked(openat(parent, name, kDirectoryFlags), forbidden);
}

int OpenCacheLockFolder(const std::string& home) {
    const int homeFd = Checked(OpenDirectoryNoLinks(home), kWritableByOthers);
    if (homeFd < 0) return -1;
    const int cache = OpenOwnFolder(homeFd, ".cache", kWritableByOthers);
    close(homeFd);
    if (cache < 0) return -1;
    const int folder = OpenOwnFolder(cache, "trv-updater", S_IRWXG | S_IRWXO);
    close(cache);
    return folder;
}

int OpenOwnPath(const std::string& path, mode_t forbidden) { return Checked(OpenDirectoryNoLinks(path), forbidden); }

int OpenStateFolder(const std::string& home, bool make) {
    const int homeFd = Checked(OpenDirectoryNoLinks(home), kWritableByOthers);
    if (homeFd < 0) return -1;
    const int local = OpenOwnFolder(homeFd, ".local", kWritableByOthers, make);
    const int localErrno = errno;
    close(homeFd);
    if (local < 0) return errno = localErrno, -1;
    const int state = OpenOwnFolder(local, "state", kWritableByOthers, make);
    const int stateErrno = errno;
    close(local);
    if (state < 0) return errno = stateErrno, -1;
    const int folder = OpenOwnFolder(state, "trv-updater", S_IRWXG | S_IRWXO, make);
    const int folderErrno = errno;
    close(state);
    errno = folderErrno;
    return folder;
}

std::string EffectiveUserHome() {
    const long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // ERANGE means the buffer is too small: 16384 doubles at most six times, to 1048576. Without
    // an entry `found` stays null.
    while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    return found != nullptr && found->pw_dir != nullptr ? std::string(found->pw_dir) : std::string();
}

}  // namespace platform
