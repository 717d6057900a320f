#pragma once
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/clock.h"

namespace testing_support {

// A program the test starts, with fork and exec: the child gets a signal (SIGTERM
// unless told otherwise) when the test's thread that started it goes, so nothing
// outlives a crashed test. Used where ThreadSanitizer watches the test itself: it
// follows fork, not the clone calls of Qt's process class.
class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { Stop(5000); }

    // Output goes to /dev/null when `quiet`. The child gets this process's environment.
    // `onParentDeath` is the signal it gets should the test end without stopping it.
    //
    // Everything the child needs (the program's path, the argument and environment
    // lists) is built before fork: in a process with threads the child may only
    // make async-signal-safe calls until exec, and an allocation could wait for
    // good on a lock that another thread held at the fork.
    bool Start(const std::vector<std::string>& argv, bool quiet = true, int onParentDeath = SIGTERM) {
        if (argv.empty()) return false;
        const std::string program = ResolveProgram(argv[0]);
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        char* const* env = environ;

        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) return false;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, onParentDeath);
            if (getppid() != parent) _exit(127);
            if (quiet) {
                const int null = ::open("/dev/null", O_WRONLY);
                if (null >= 0) {
                    dup2(null, 1);
                    dup2(null, 2);
                }
            }
            execve(program.c_str(), args.data(), env);
            _exit(127);
        }
        m_pid = pid;
        return true;
    }
    pid_t Pid() const { return m_pid; }
    bool Running() {
        if (m_pid <= 0) return false;
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = 0;
            m_status = status;
            return false;
        }
        return true;
    }
    void Signal(int signal) {
        if (Running()) ::kill(m_pid, signal);
    }
    // True once the process has ended within `ms` real milliseconds.
    bool WaitFinished(int64_t ms) {
        for (int64_t waited = 0; waited < ms; waited += 10) {
            if (!Running()) return true;
            platform::SleepRealMs(10);
        }
        return !Running();
    }
    // Runs to the end (up to `ms`); its exit code, or -1.
    int Wait(int64_t ms) {
        if (!WaitFinished(ms)) return -1;
        return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    }
    // SIGTERM, then SIGKILL after `ms`.
    void Stop(int64_t ms) {
        if (!Running()) return;
        Signal(SIGCONT);
        Signal(SIGTERM);
        if (!WaitFinished(ms)) {
            Signal(SIGKILL);
            WaitFinished(5000);
        }
    }

private:
    // `name` as execvp would find it on PATH (as it stands when it names a path).
    static std::string ResolveProgram(const std::string& name) {
        if (name.find('/') != std::string::npos) return name;
        const char* path = std::getenv("PATH");
        std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        size_t start = 0;
        while (start <= dirs.size()) {
            const size_t end = std::min(dirs.find(':', start), dirs.size());
            const std::string dir = end > start ? dirs.substr(start, end - start) : ".";
            const std::string candidate = dir + "/" + name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
        return name;  // exec fails, and the child ends with 127
    }

    pid_t m_pid = 0;
    int m_status = 0;
};

}  // namespace testing_support
