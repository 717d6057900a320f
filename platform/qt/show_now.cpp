#include "platform/qt/show_now.h"

#include <QGuiApplication>
#include <QWidget>

namespace platform {

void ShowNow(QWidget& window) {
    window.repaint();
    // A round trip to the window system: it has handled every request drawn before.
    QGuiApplication::sync();
}

}  // namespace platform
