#include "platform/thread.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <system_error>

namespace platform {

namespace {
void ApplyPriority(ThreadPriority priority) {
    if (priority != ThreadPriority::AboveNormal) return;
#ifdef _WIN32
    (void)SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
#else
    // Linux gives each thread its own nice value; one step above normal is nice -1.
    // Without the privilege this fails and the thread simply stays at normal.
    const auto tid = static_cast<id_t>(syscall(SYS_gettid));
    (void)setpriority(PRIO_PROCESS, tid, -1);
#endif
}
}  // namespace

Thread::~Thread() { Join(); }

bool Thread::Start(std::function<unsigned()> body, ThreadPriority priority) {
    if (m_thread.joinable()) return false;
    m_finished = false;
    m_exitCode = 0;
    try {
        m_thread = std::thread([this, body = std::move(body), priority] {
            ApplyPriority(priority);
            m_exitCode = body();
            m_finished = true;
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Thread::Join() {
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
}

}  // namespace platform
