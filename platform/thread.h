#pragma once
#include <atomic>
#include <functional>
#include <thread>

namespace platform {

enum class ThreadPriority { Normal, AboveNormal };

// A joinable thread with a priority and an exit code. Raising the priority may
// need privileges; where the system refuses, the thread runs at normal priority.
class Thread {
public:
    Thread() = default;
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool Start(std::function<unsigned()> body, ThreadPriority priority);
    void Join();
    bool Joinable() const { return m_thread.joinable(); }
    bool Finished() const { return m_finished.load(); }
    unsigned ExitCode() const { return m_exitCode.load(); }

private:
    std::thread m_thread;
    std::atomic<bool> m_finished{false};
    std::atomic<unsigned> m_exitCode{0};
};

}  // namespace platform
