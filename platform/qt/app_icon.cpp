/*
 * Scales one XPM image to three sizes for a single icon; the QApplication must exist first.
 */
#include "platform/qt/app_icon.h"

#include <QPixmap>

#include "res/app_icon.xpm"

namespace platform {
QIcon AppIcon() {
    QIcon icon;
    const QPixmap pixmap(app_icon_xpm);
    for (int size : {16, 32, 48}) icon.addPixmap(pixmap.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    return icon;
}
}  // namespace platform
