#pragma once
#include <QString>

class QWidget;

namespace platform {

enum class MessageIcon { Error, Information, Warning };

// A modal message box with one OK button, owned by `owner`; returns once closed.
void ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, MessageIcon icon);

}  // namespace platform
