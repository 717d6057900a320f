#pragma once
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform {

namespace gui_call_detail {

// Qt carries a queued call to the other thread under locks that ThreadSanitizer
// cannot see (futexes inside Qt). So the call and its completion cross under this
// lock instead: the worker holds it while Qt builds and posts the call object, the
// dialog thread takes it before it touches that object, and the worker learns of
// the end through the condition. One lock for the process: calls are short and
// come from one worker at a time.
struct HandOver {
    std::recursive_mutex mutex;  // recursive: Qt may drop the call object on the posting thread
    std::condition_variable_any done;
};

inline HandOver& Shared() {
    static HandOver handOver;
    return handOver;
}

struct Job {
    std::function<void()> call;  // a copy of the worker's call, with its arguments
    bool finished = false;
};

// What Qt carries to the dialog thread: a pointer to the job, read only under the
// lock. Destroyed without having run (Qt drops calls to an object that is gone),
// it still lets the worker go on.
class Carrier {
public:
    explicit Carrier(std::shared_ptr<Job> job) : m_job(std::move(job)) {}
    Carrier(Carrier&& other) noexcept : m_job(std::move(other.m_job)) {}
    Carrier(const Carrier&) = delete;
    Carrier& operator=(const Carrier&) = delete;
    Carrier& operator=(Carrier&&) = delete;
    ~Carrier() { Finish(); }

    void operator()() {
        {
            std::function<void()> call;
            {
                std::lock_guard<std::recursive_mutex> lock(Shared().mutex);
                if (!m_job) return;
                call = std::move(m_job->call);
            }
            // Outside the lock: a message box runs an event loop of its own.
            if (call) call();
        }
        Finish();
    }

private:
    void Finish() {
        HandOver& shared = Shared();
        {
            std::lock_guard<std::recursive_mutex> lock(shared.mutex);
            if (!m_job) return;
            m_job->finished = true;
            m_job.reset();
        }
        shared.done.notify_all();
    }

    std::shared_ptr<Job> m_job;
};

}  // namespace gui_call_detail

// Carries out `call` on the thread of `context` (the dialog thread) and returns
// once it is done; `call` is copied first, with what it captured. From that thread
// itself the call runs at once, so the dialog thread never waits for itself.
// The wait has no deadline: an error box waits for the user. It ends once the
// call has run, or once Qt has dropped it.
template <typename Call>
void CallOnGuiThread(QObject* context, Call&& call) {
    if (QThread::currentThread() == context->thread()) {
        call();
        return;
    }
    using namespace gui_call_detail;
    auto job = std::make_shared<Job>();
    job->call = std::function<void()>(std::forward<Call>(call));
    HandOver& shared = Shared();
    std::unique_lock<std::recursive_mutex> lock(shared.mutex);
    QMetaObject::invokeMethod(context, Carrier(job), Qt::QueuedConnection);
    shared.done.wait(lock, [&job] { return job->finished; });
}

}  // namespace platform
