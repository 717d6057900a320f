#pragma once
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <atomic>

namespace platform {

// Carries out `call` on the thread of `context` (the dialog thread) and returns
// once it is done. From that thread itself the call runs at once, so the dialog
// thread never waits for itself.
//
// Qt hands the call over and back under locks of its own; the release and
// acquire on `handOver` say the same in code that ThreadSanitizer sees, so that
// it checks what the call reads and writes of the caller's data.
template <typename Call>
void CallOnGuiThread(QObject* context, Call&& call) {
    if (QThread::currentThread() == context->thread()) {
        call();
        return;
    }
    std::atomic<int> handOver{0};
    handOver.store(1, std::memory_order_release);
    QMetaObject::invokeMethod(
        context,
        [&handOver, &call] {
            handOver.load(std::memory_order_acquire);
            call();
            handOver.store(2, std::memory_order_release);
        },
        Qt::BlockingQueuedConnection);
    handOver.load(std::memory_order_acquire);
}

}  // namespace platform
