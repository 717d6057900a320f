#include "app/win32/main_dialog.h"

#include <string>
#include <vector>

#include "app/instance_number.h"
#include "app/win32/about_dialog.h"
#include "res/resource_ids.h"
#include "res/strings.h"
// After our headers: the system's defines names of ours as macros.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on
#include "platform/win32/dialog_call.h"
#include "platform/win32/wide_text.h"

namespace {
INT_PTR CALLBACK DialogProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) SetWindowLongPtrW(window, DWLP_USER, lParam);
    auto* dialog = reinterpret_cast<CK2vUpdatorDlg*>(GetWindowLongPtrW(window, DWLP_USER));
    if (dialog == nullptr) return FALSE;
    return dialog->OnMessage(window, message, wParam, lParam);
}

HICON AppIcon(int size) {
    return static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON, size,
                                         size, LR_DEFAULTCOLOR | LR_SHARED));
}

// Port names are in the system's code page, a multi-byte one on Japanese
// systems: a match may only begin on a character's first byte.
CodePage SystemCodePage() { return GetACP() == 932 ? CodePage::ShiftJis : CodePage::Utf8; }
}  // namespace

CK2vUpdatorDlg::CK2vUpdatorDlg(midi::MidiService& service, int instance)
    : m_instance(instance), m_presenter(service, instance, *this, SystemCodePage()) {}

// The presenter's close runs at WM_DESTROY, while the window is whole; its own
// end then only keeps a core that a worker still uses.
CK2vUpdatorDlg::~CK2vUpdatorDlg() = default;

intptr_t CK2vUpdatorDlg::DoModal() {
    return DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_UPDATER_DIALOG), nullptr, &DialogProcedure,
                           reinterpret_cast<LPARAM>(this));
}

intptr_t CK2vUpdatorDlg::OnMessage(HWND__* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    switch (message) {
        case WM_INITDIALOG: m_hWnd = window; return OnInitDialog() ? TRUE : FALSE;
        case WM_COMMAND: OnCommand(LOWORD(wParam)); return TRUE;
        case WM_SYSCOMMAND: return OnSysCommand(static_cast<unsigned>(wParam), lParam) ? TRUE : FALSE;
        case WM_CLOSE: OnClose(); return TRUE;
        case WM_DESTROY: m_presenter.OnDestroy(); return FALSE;
        case WM_QUERYDRAGICON: return reinterpret_cast<INT_PTR>(AppIcon(GetSystemMetrics(SM_CXICON)));
        case platform::kDialogCallMessage: platform::RunDialogCall(lParam); return TRUE;
        default: return FALSE;
    }
}

bool CK2vUpdatorDlg::OnInitDialog() {
    // The About item of the system menu.
    if (HMENU systemMenu = GetSystemMenu(m_hWnd, FALSE); systemMenu != nullptr) {
        const std::wstring about = platform::WideFromUtf8(LoadResString(IDS_ABOUTBOX));
        if (!about.empty()) {
            AppendMenuW(systemMenu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(systemMenu, MF_STRING, IDM_ABOUTBOX, about.c_str());
        }
    }
    // The icon of the caption, the task bar and Alt+Tab.
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(AppIcon(GetSystemMetrics(SM_CXICON))));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(AppIcon(GetSystemMetrics(SM_CXSMICON))));

    // Two buttons of the template have the default-button style; the last one
    // would become the default. "Execute" is the dialog's default button.
    SendMessageW(m_hWnd, DM_SETDEFID, IDC_EXECUTE, 0);
    // Owned by the window, so destroyed with it; long texts wrap at 400 pixels.
    m_toolTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
    if (m_toolTip != nullptr) SendMessageW(m_toolTip, TTM_SETMAXTIPWIDTH, 0, 400);
    m_presenter.OnInitDialog();
    SetWindowTextW(m_hWnd, platform::WideFromUtf8(InstanceName(m_instance).c_str()).c_str());
    return true;  // the system puts the focus on the first control
}

void CK2vUpdatorDlg::OnCommand(int id) {
    if (id == IDC_EXIT) {
        OnClose();  // also Cancel: Escape
    } else {
        m_presenter.OnCommand(id);  // OK (Return) never closes this dialog
    }
}

bool CK2vUpdatorDlg::OnSysCommand(unsigned command, intptr_t /*parameter*/) {
    if ((command & 0xFFF0u) == IDM_ABOUTBOX) {
        CAboutDlg about;
        about.DoModal();
        return true;
    }
    return false;  // move, close and the rest: the system's default handling
}

// Exit, Escape, the close box and Alt+F4.
void CK2vUpdatorDlg::OnClose() {
    if (m_closing) return;
    m_closing = true;
    m_presenter.OnClosing();
    ShowWindow(m_hWnd, SW_HIDE);  // the window goes at once
    if (m_closingHook) m_closingHook();
    EndDialog(m_hWnd, IDCANCEL);
}

// ---------------------------------------------------------------- the view

void CK2vUpdatorDlg::CallOnDialogThread(const std::function<void()>& call) {
    platform::CallOnDialogThread(m_hWnd, call);
}

// Takes the messages that carry a worker's calls (and any other) for up to `ms`.
void CK2vUpdatorDlg::ServeWaitingCalls(int ms) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(ms), QS_ALLINPUT);
}

void CK2vUpdatorDlg::SetText(int controlId, const char* text) {
    SetDlgItemTextW(m_hWnd, controlId, platform::WideFromUtf8(text).c_str());
}

// The system's edit controls carry no tooltip of their own: one tooltip control
// of the window holds a tool per field, which shows while the pointer rests on it.
void CK2vUpdatorDlg::SetToolTip(int controlId, const char* text) {
    HWND control = GetDlgItem(m_hWnd, controlId);
    if (m_toolTip == nullptr || control == nullptr) return;
    TOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = m_hWnd;
    tool.uId = reinterpret_cast<UINT_PTR>(control);
    SendMessageW(m_toolTip, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    if (*text == '\0') return;  // no tool: nothing pops up over the field
    std::wstring wide = platform::WideFromUtf8(text);
    tool.lpszText = wide.data();  // copied by the control
    SendMessageW(m_toolTip, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
}

// A control that loses its focus by being disabled hands it to the device field,
// which keeps the Return key: a second Return must not press whatever button
// comes next (say "Exit").
void CK2vUpdatorDlg::Enable(int controlId, bool enable) {
    HWND control = GetDlgItem(m_hWnd, controlId);
    if (control == nullptr) return;
    if (!enable && GetFocus() == control) SetFocus(GetDlgItem(m_hWnd, IDC_DEVICE_TEXT));
    EnableWindow(control, enable ? TRUE : FALSE);
}

bool CK2vUpdatorDlg::IsEnabled(int controlId) const { return IsWindowEnabled(GetDlgItem(m_hWnd, controlId)) != FALSE; }

void CK2vUpdatorDlg::SetProgressRange(int low, int high) {
    SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETRANGE32, static_cast<WPARAM>(low), high);
}

void CK2vUpdatorDlg::SetProgressPos(int position) {
    SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

void CK2vUpdatorDlg::ShowBox(const char* text, const char* caption, BoxIcon icon) {
    MessageBoxW(m_hWnd, platform::WideFromUtf8(text).c_str(), platform::WideFromUtf8(caption).c_str(),
                (icon == BoxIcon::Error ? MB_ICONERROR : MB_ICONINFORMATION) | MB_OK);
}

// Names in the system's code page, as the MIDI service gives them.
void CK2vUpdatorDlg::FillList(int listId, const std::vector<std::string>& names) {
    SendDlgItemMessageW(m_hWnd, listId, CB_RESETCONTENT, 0, 0);
    for (const std::string& name : names) {
        SendDlgItemMessageA(m_hWnd, listId, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    SendDlgItemMessageW(m_hWnd, listId, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
}

void CK2vUpdatorDlg::SelectListEntry(int listId, int index) {
    SendDlgItemMessageW(m_hWnd, listId, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

int CK2vUpdatorDlg::ListSelection(int listId) const {
    return static_cast<int>(SendDlgItemMessageW(m_hWnd, listId, CB_GETCURSEL, 0, 0));
}

int CK2vUpdatorDlg::ListCount(int listId) const {
    return static_cast<int>(SendDlgItemMessageW(m_hWnd, listId, CB_GETCOUNT, 0, 0));
}
