#pragma once
#include <QIcon>

namespace platform {
// Icon 128, the application icon.
QIcon AppIcon();
}  // namespace platform
