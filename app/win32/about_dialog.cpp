/*
 * Shows a modal box whose dialog procedure fills in the name as the box opens and ends it on OK or
 * Cancel.
 */
#include "app/win32/about_dialog.h"

#include "res/resource_ids.h"
#include "res/strings.h"
// clang-format off
#include <windows.h>
// clang-format on
#include "platform/win32/wide_text.h"

namespace {
INT_PTR CALLBACK AboutProcedure(HWND window, UINT message, WPARAM wParam, LPARAM /*lParam*/) {
    switch (message) {
        case WM_INITDIALOG:
            // The instance number is never added here.
            SetDlgItemTextW(window, IDC_ABOUT_NAME, platform::WideFromUtf8(texts::kInstanceName).c_str());
            // TRUE leaves it to Windows to set the initial keyboard focus.
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                // Escape arrives as IDCANCEL. The id passed here becomes the return value of
                // DoModal.
                EndDialog(window, LOWORD(wParam));
                return TRUE;
            }
            return FALSE;
        default: return FALSE;
    }
}
}  // namespace

intptr_t CAboutDlg::DoModal() {
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_ABOUTBOX), nullptr, &AboutProcedure, 0);
}
