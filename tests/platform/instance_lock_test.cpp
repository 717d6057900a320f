// Where the instance lock keeps its files on Linux when the user has no runtime
// folder: only in a folder that the effective user owns and others cannot
// write, reached without following a link, and never in the $HOME of whoever
// called `sudo -E` or `su -m`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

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

// A desktop copy (its runtime folder is the login session's, /run/user/UID)
// and a copy of the same user without one (a bare su or ssh session) share the
// numbers, whichever started first; copies with private runtime folders (a
// test's, a sandbox's) keep theirs apart. Each case runs in a child with a
// mount namespace of its own, a fresh /run/user and a fresh cache in the home.
TEST(InstanceLock, ADesktopCopyAndABareCopyShareTheNumbers) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    const std::string home = platform::EffectiveUserHome();
    ASSERT_FALSE(home.empty());
    const std::string session = "/run/user/" + std::to_string(geteuid());
    const std::string name = "trv-lock-test";
    struct Step {
        const char* runtime;  // XDG_RUNTIME_DIR, or null for none
        bool sessionFolder;   // /run/user/UID is there when this copy starts
        platform::InstanceLock::Result expected;
    };
    using R = platform::InstanceLock::Result;
    struct Case {
        const char* name;
        std::vector<Step> copies;  // started one after the other, all held
    };
    Scratch scratchA, scratchB;
    const std::string privateA = scratchA.path + "/run", privateB = scratchB.path + "/run";
    const Case cases[] = {
        {"the desktop copy first", {{session.c_str(), true, R::Created}, {nullptr, true, R::AlreadyExists}}},
        {"the bare copy first, before the session began",
         {{nullptr, false, R::Created}, {session.c_str(), true, R::AlreadyExists}}},
        {"two bare copies", {{nullptr, false, R::Created}, {nullptr, false, R::AlreadyExists}}},
        {"private runtime folders", {{privateA.c_str(), true, R::Created}, {privateB.c_str(), true, R::Created}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Nothing here reaches the real /run/user or the real cache.
            bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            ok = ok && mount("tmpfs", "/run/user", "tmpfs", 0, "mode=0755") == 0;
            fs::create_directories(home + "/.cache");
            ok = ok && mount("tmpfs", (home + "/.cache").c_str(), "tmpfs", 0, "mode=0700") == 0;
            for (const std::string& folder : {privateA, privateB}) {
                fs::remove_all(folder);
                ok = ok && mkdir(folder.c_str(), 0700) == 0;
            }
            std::vector<platform::InstanceLock> held(c.copies.size());
            for (size_t i = 0; ok && i < c.copies.size(); ++i) {
                const Step& step = c.copies[i];
                if (step.sessionFolder && !fs::exists(session)) ok = mkdir(session.c_str(), 0700) == 0;
                const ScopedEnv runtime("XDG_RUNTIME_DIR", step.runtime);
                ok = ok && held[i].Create(name) == step.expected;
                if (!ok) std::fprintf(stderr, "copy %zu: not as expected\n", i + 1);
            }
            held.clear();
            for (const std::string& folder : {privateA, privateB}) fs::remove_all(folder);
            _exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}

}  // namespace
