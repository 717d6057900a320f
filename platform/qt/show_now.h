#pragma once

class QWidget;

namespace platform {

// Paints a window at once and waits until the window system has carried out
// the drawing: what another program captures of the screen from then on is
// what the window shows now.
void ShowNow(QWidget& window);

}  // namespace platform
