#pragma once
#include <windows.h>

#include <functional>

namespace platform {

// The message that carries a worker's call to the dialog thread.
constexpr UINT kDialogCallMessage = WM_APP + 1;

// Carries out `call` on the thread that owns `dialog` and returns once it is
// done: the system delivers a sent message only while that thread takes its
// messages, and SendMessage returns after the window procedure has. From that
// thread itself the call runs at once. A window that is gone takes nothing.
inline void CallOnDialogThread(HWND dialog, const std::function<void()>& call) {
    if (GetWindowThreadProcessId(dialog, nullptr) == GetCurrentThreadId()) {
        call();
        return;
    }
    SendMessageW(dialog, kDialogCallMessage, 0, reinterpret_cast<LPARAM>(&call));
}

// In the dialog procedure, for kDialogCallMessage.
inline void RunDialogCall(LPARAM parameter) { (*reinterpret_cast<const std::function<void()>*>(parameter))(); }

}  // namespace platform
