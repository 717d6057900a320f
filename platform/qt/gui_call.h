#pragma once
#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace platform {

// Carries out `call` on the thread of `context` (the dialog thread) and returns
// once it is done. From that thread itself the call runs at once, so the dialog
// thread never waits for itself.
template <typename Call>
void CallOnGuiThread(QObject* context, Call&& call) {
    if (QThread::currentThread() == context->thread()) {
        call();
    } else {
        QMetaObject::invokeMethod(context, std::forward<Call>(call), Qt::BlockingQueuedConnection);
    }
}

}  // namespace platform
