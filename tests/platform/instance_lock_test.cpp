// Where the instance lock keeps its files on Linux when the user has no runtime
// folder: only in a folder that the effective user owns and others cannot
// write, reached without following a link, and never in the $HOME of whoever
// called `sudo -E` or `su -m`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/instance_lock.h"
#include "platform/posix/private_folder.h"

namespace {

namespace fs = std::filesystem;
constexpr uid_t kNobody = 65534;

// A scratch folder, removed with all it holds.
struct Scratch {
    Scratch() {
        char pattern[] = "/tmp/trv-lock-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~Scratch() { fs::remove_all(path); }
    std::string path;
};

// Runs with an environment variable set or unset, then restores it.
struct ScopedEnv {
    ScopedEnv(const char* name, const char* value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old, m_had = true;
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~ScopedEnv() { m_had ? setenv(m_name, m_old.c_str(), 1) : unsetenv(m_name); }
    const char* m_name;
    std::string m_old;
    bool m_had = false;
};

bool IsFolder(const std::string& path) {
    struct stat info{};
    return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The cache lock folder under homes that are safe and homes that are not.
TEST(LockFolder, OnlyInAFolderOfTheUsersOwnReachedWithoutLinks) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another owner";
    struct Case {
        const char* name;
        std::function<std::string(const std::string& root)> make;  // returns the home to use
        bool usable;
    };
    const Case cases[] = {
        {"a plain home of ours", [](const std::string& r) { mkdir((r + "/home").c_str(), 0755); return r + "/home"; },
         true},
        {"the home is a link to a folder of ours",
         [](const std::string& r) {
             mkdir((r + "/real").c_str(), 0755);
             symlink((r + "/real").c_str(), (r + "/home").c_str());
             return r + "/home";
         },
         false},
        {"a folder above the home is a link",
         [](const std::string& r) {
             mkdir((r + "/real").c_str(), 0755);
             mkdir((r + "/real/home").c_str(), 0755);
             symlink((r + "/real").c_str(), (r + "/up").c_str());
             return r + "/up/home";
         },
         false},
        {"the home belongs to another user",
         [](const std::string& r) {
             mkdir((r + "/home").c_str(), 0755);
             chown((r + "/home").c_str(), kNobody, kNobody);
             return r + "/home";
         },
         false},
        {"the home may be written by its group",
         [](const std::string& r) {
             mkdir((r + "/home").c_str(), 0775);
             chmod((r + "/home").c_str(), 0775);
             return r + "/home";
         },
         false},
        {".cache belongs to another user (left by a run as root)",
         [](const std::string& r) {
             mkdir((r + "/home").c_str(), 0755);
             mkdir((r + "/home/.cache").c_str(), 0700);
             chown((r + "/home/.cache").c_str(), kNobody, kNobody);
             return r + "/home";
         },
         false},
        {".cache is a link elsewhere",
         [](const std::string& r) {
             mkdir((r + "/home").c_str(), 0755);
             mkdir((r + "/elsewhere").c_str(), 0700);
             symlink((r + "/elsewhere").c_str(), (r + "/home/.cache").c_str());
             return r + "/home";
         },
         false},
        {"trv-updater is open to others",
         [](const std::string& r) {
             mkdir((r + "/home").c_str(), 0755);
             mkdir((r + "/home/.cache").c_str(), 0700);
             mkdir((r + "/home/.cache/trv-updater").c_str(), 0755);
             chmod((r + "/home/.cache/trv-updater").c_str(), 0755);
             return r + "/home";
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch scratch;
        const std::string home = c.make(scratch.path);
        const int fd = platform::OpenCacheLockFolder(home);
        EXPECT_EQ(fd >= 0, c.usable);
        if (fd >= 0) {
            struct stat info{};
            ASSERT_EQ(fstat(fd, &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u);
            close(fd);
        }
        EXPECT_FALSE(IsFolder(scratch.path + "/elsewhere/trv-updater")) << "made through a link";
        EXPECT_FALSE(IsFolder(scratch.path + "/real/.cache")) << "made through a link";
    }
}

// Run as another user with the caller's HOME (sudo -E, su -m): the lock files
// go by the password database's home of the effective user, never into HOME.
// Here that user is nobody, whose home does not exist: no folder, said as such.
TEST(LockFolder, TheCallersHomeIsNotTrustedAndNoFolderIsItsOwnResult) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    Scratch callersHome;
    ASSERT_EQ(chown(callersHome.path.c_str(), kNobody, kNobody), 0);
    const ScopedEnv home("HOME", callersHome.path.c_str());
    const ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ASSERT_EQ(seteuid(kNobody), 0);
    platform::InstanceLock lock;
    const platform::InstanceLock::Result result = lock.Create("MERQ TRV-62 System v1.10 Updater");
    const std::string folder = platform::InstanceLock::LockFolder();
    ASSERT_EQ(seteuid(0), 0);
    EXPECT_EQ(result, platform::InstanceLock::Result::NoPrivateFolder);
    EXPECT_EQ(folder, "");
    EXPECT_FALSE(fs::exists(callersHome.path + "/.cache")) << "made a folder in the caller's home";
}

}  // namespace
