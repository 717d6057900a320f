/*
 * Builds the box on the stack and runs it in a nested event loop, so the thread's timers and
 * queued calls still run while it is open.
 */
#include "platform/qt/message_box.h"

#include <QMessageBox>

namespace platform {

void ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, MessageIcon icon) {
    QMessageBox box(owner);
    // Values other than Error and Information show the warning icon.
    box.setIcon(icon == MessageIcon::Error         ? QMessageBox::Critical
                : icon == MessageIcon::Information ? QMessageBox::Information
                                                   : QMessageBox::Warning);
    box.setWindowTitle(caption);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}

}  // namespace platform
