#include "app/cli/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "app/cli/json_text.h"
#include "platform/posix/private_folder.h"

namespace {

constexpr const char* kFileName = "history.jsonl";

// The history folder, opened, and its path (set wherever there is a place for
// it); -1 without one of the user's own. `make`: folders missing on the way
// are made (an update); else they are not, and `*missing` says whether that
// is why there is none (reading makes nothing).
int OpenHistoryFolder(std::string* path, bool make, bool* missing = nullptr) {
    // $XDG_STATE_HOME where it is an absolute path to a folder of ours that
    // others cannot write (under `sudo -E` it is the caller's: not used).
    int folder = -1;
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && state[0] == '/') {
        const int base = platform::OpenOwnPath(state, S_IWGRP | S_IWOTH);
        if (base >= 0) {
            *path = std::string(state) + "/trv-updater";
            folder = platform::OpenOwnFolder(base, "trv-updater", S_IRWXG | S_IRWXO, make);
            const int why = errno;
            close(base);
            if (missing != nullptr) *missing = folder < 0 && why == ENOENT;
            return folder;
        }
    }
    const std::string home = platform::EffectiveUserHome();
    if (home.empty()) return -1;
    *path = home + "/.local/state/trv-updater";
    folder = platform::OpenStateFolder(home, make);
    if (missing != nullptr) *missing = folder < 0 && errno == ENOENT;
    return folder;
}

constexpr const char* kNotOurs = "not a regular file of this user's own";

// The file in `folder`: a regular file of ours that no one else may read or
// write, never reached through a link. Opened without waiting: a FIFO or a
// device planted in its place must not hold the command (O_NONBLOCK does
// nothing to a regular file).
int OpenHistoryFile(int folder, int flags, std::string* error) {
    const int fd = openat(folder, kFileName, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) {
        // ELOOP: a link; ENXIO: a FIFO no one reads; EISDIR: a folder.
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR) *error = kNotOurs;
        else if (errno != ENOENT) *error = std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
        close(fd);
        *error = kNotOurs;
        return -1;
    }
    // A file that others could read (made before, or by hand) is closed to them.
    if ((info.st_mode & 077) != 0 && fchmod(fd, 0600) != 0) {
        close(fd);
        *error = "its mode cannot be set to 0600";
        return -1;
    }
    return fd;
}

std::string Areas(const std::string (&areas)[3]) {
    std::string json = "{\"BOOT\":" + JsonString(areas[0]);
    json += ",\"SUB\":" + JsonString(areas[1]);
    json += ",\"MAIN\":" + JsonString(areas[2]);
    return json + "}";
}

}  // namespace

std::string HistoryTimeNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::string HistoryLine(const HistoryRecord& r) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", r.seconds);
    std::string line = "{\"time\":" + JsonString(r.time);
    line += ",\"unit\":" + JsonString(r.unit);
    line += ",\"name\":" + JsonString(r.name);
    line += ",\"family\":" + std::to_string(r.family);
    line += ",\"model\":" + std::to_string(r.model);
    line += ",\"before\":" + Areas(r.before);
    line += ",\"after\":" + Areas(r.after);
    line += ",\"result\":" + JsonString(r.result);
    line += ",\"code\":" + std::to_string(r.code);
    line += ",\"message\":" + JsonString(r.message);
    line += ",\"seconds\":";
    line += seconds;
    return line + "}";
}

std::string HistoryPath() {
    std::string path;
    const int folder = OpenHistoryFolder(&path, false);
    if (folder >= 0) close(folder);
    return path.empty() ? path : path + "/" + kFileName;
}

bool AppendHistory(const HistoryRecord& record, std::string* error) {
    std::string path;
    const int folder = OpenHistoryFolder(&path, true);
    if (folder < 0) {
        *error = "no folder of this user's own for it";
        return false;
    }
    const int fd = OpenHistoryFile(folder, O_WRONLY | O_APPEND | O_CREAT, error);
    close(folder);
    if (fd < 0) {
        if (error->empty()) *error = "it cannot be made";
        return false;
    }
    const std::string line = HistoryLine(record) + "\n";
    // One whole line per write, one writer at a time.
    if (flock(fd, LOCK_EX) != 0) {
        *error = std::strerror(errno);
        close(fd);
        return false;
    }
    struct stat info {};
    const bool sized = fstat(fd, &info) == 0;
    const ssize_t wrote = write(fd, line.data(), line.size());
    const bool ok = wrote == static_cast<ssize_t>(line.size());
    if (!ok) {
        *error = wrote < 0 ? std::strerror(errno) : "the disk took part of the line only";
        // A part line would glue the next one onto it: the file goes back to
        // where it was.
        if (wrote > 0 && sized) (void)!ftruncate(fd, info.st_size);
    }
    close(fd);
    return ok;
}

bool ReadHistory(std::vector<std::string>* lines, std::string* error) {
    std::string path;
    bool missing = false;
    const int folder = OpenHistoryFolder(&path, false, &missing);
    if (folder < 0 && missing) return true;  // nothing recorded yet: no lines, and nothing made
    if (folder < 0) {
        *error = "no folder of this user's own for it";
        return false;
    }
    const int fd = OpenHistoryFile(folder, O_RDONLY, error);
    close(folder);
    if (fd < 0) return error->empty();  // no file yet: no lines
    std::string text;
    char buffer[65536];
    ssize_t got;
    (void)flock(fd, LOCK_SH);
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    close(fd);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end > start) lines->push_back(text.substr(start, end - start));
    }
    return true;
}
