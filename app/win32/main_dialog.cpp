#include "app/win32/main_dialog.h"

#include <string>
#include <vector>

#include "app/device_discovery.h"
#include "app/instance_number.h"
#include "app/port_scan.h"
#include "app/win32/about_dialog.h"
#include "res/resource_ids.h"
#include "res/strings.h"
// After our headers: the system's defines names of ours as macros.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on
#undef MessageBox  // DialogFeedback's member, not the system's macro
#include "platform/win32/dialog_call.h"
#include "platform/win32/wide_text.h"

namespace {
// A worker that is still running when the dialog closes is woken at once and
// ends within a pause of the protocol; this bounds the wait all the same.
constexpr ULONGLONG kWorkerEndWaitMs = 30000;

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
}  // namespace

CK2vUpdatorDlg::CK2vUpdatorDlg(midi::MidiService& service, int instance)
    : m_instance(instance), m_core(std::make_unique<UpdaterCore>(service, *this)) {}

CK2vUpdatorDlg::~CK2vUpdatorDlg() {
    OnDestroy();
    if (m_core && !m_core->WorkersFinished()) {
        // Never destroy state that a worker may still use; the program is ending.
        (void)m_core.release();
    }
}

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
        case WM_DESTROY: OnDestroy(); return FALSE;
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
    ScanDevices();
    ApplyPortListRule();
    m_core->StartReceiver();
    SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETRANGE32, 0, 100);
    SetWindowTextW(m_hWnd, platform::WideFromUtf8(InstanceName(m_instance).c_str()).c_str());
    return true;  // the system puts the focus on the first control
}

void CK2vUpdatorDlg::OnCommand(int id) {
    // The dialog manager sends OK (Execute's number) for Return when the
    // default button is disabled: a disabled button starts nothing.
    if ((id == IDC_EXECUTE || id == IDC_VERSION_CHECK || id == IDC_RESCAN) &&
        !IsWindowEnabled(GetDlgItem(m_hWnd, id))) {
        return;
    }
    switch (id) {
        case IDC_EXECUTE: OnExecute(); break;  // OK (Return) never closes this dialog
        case IDC_EXIT: OnClose(); break;       // also Cancel: Escape
        case IDC_RESCAN: OnRescanDevice(); break;
        case IDC_VERSION_CHECK: OnVersionCheck(); break;
        default: break;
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

void CK2vUpdatorDlg::OnExecute() { m_core->OnExecute(Selection(IDC_MIDI_OUT_LIST), Selection(IDC_MIDI_IN_LIST)); }

void CK2vUpdatorDlg::OnVersionCheck() {
    m_core->OnVersionCheck(Selection(IDC_MIDI_OUT_LIST), Selection(IDC_MIDI_IN_LIST));
}

void CK2vUpdatorDlg::OnRescanDevice() {
    ScanDevices();
    SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETPOS, 0, 0);
    m_core->ClearProgress();
    ApplyPortListRule();
}

int32_t CK2vUpdatorDlg::Selection(int listId) const {
    return static_cast<int32_t>(SendDlgItemMessageW(m_hWnd, listId, CB_GETCURSEL, 0, 0));
}

void CK2vUpdatorDlg::ScanDevices() {
    // Port names are in the system's code page, a multi-byte one on Japanese
    // systems: a match may only begin on a character's first byte.
    const CodePage codePage = GetACP() == 932 ? CodePage::ShiftJis : CodePage::Utf8;
    const PortScan scan = ScanPorts(m_core->m_midiOut, m_core->m_midiIn, m_instance, codePage);
    SendDlgItemMessageW(m_hWnd, IDC_MIDI_OUT_LIST, CB_RESETCONTENT, 0, 0);
    for (const std::string& name : scan.outNames) {
        SendDlgItemMessageA(m_hWnd, IDC_MIDI_OUT_LIST, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    SendDlgItemMessageW(m_hWnd, IDC_MIDI_IN_LIST, CB_RESETCONTENT, 0, 0);
    for (const std::string& name : scan.inNames) {
        SendDlgItemMessageA(m_hWnd, IDC_MIDI_IN_LIST, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(name.c_str()));
    }
    SendDlgItemMessageW(m_hWnd, IDC_MIDI_OUT_LIST, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
    SendDlgItemMessageW(m_hWnd, IDC_MIDI_IN_LIST, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);

    const DiscoveryResult& found = scan.found;
    switch (found.decision) {
        case DiscoveryResult::Decision::OneDevice:
            SetControlEnabled(IDC_EXECUTE, true);
            SetControlEnabled(IDC_VERSION_CHECK, true);
            SendDlgItemMessageW(m_hWnd, IDC_MIDI_OUT_LIST, CB_SETCURSEL, static_cast<WPARAM>(found.outIndex), 0);
            SendDlgItemMessageW(m_hWnd, IDC_MIDI_IN_LIST, CB_SETCURSEL, static_cast<WPARAM>(found.inIndex), 0);
            SetDlgItemTextW(m_hWnd, IDC_DEVICE_TEXT, platform::WideFromUtf8(texts::kDeviceFound).c_str());
            break;
        case DiscoveryResult::Decision::MultipleDevices:
            SetControlEnabled(IDC_EXECUTE, false);
            SetControlEnabled(IDC_VERSION_CHECK, false);
            SetDlgItemTextW(m_hWnd, IDC_DEVICE_TEXT, platform::WideFromUtf8(texts::kMultipleDevices).c_str());
            break;
        case DiscoveryResult::Decision::NoDevice:
            SetDlgItemTextW(m_hWnd, IDC_DEVICE_TEXT, platform::WideFromUtf8(texts::kNoDevice).c_str());
            break;
    }
}

void CK2vUpdatorDlg::ApplyPortListRule() {
    const auto count = [this](int id) {
        return static_cast<size_t>(SendDlgItemMessageW(m_hWnd, id, CB_GETCOUNT, 0, 0));
    };
    if (PortListRuleApplies(count(IDC_MIDI_OUT_LIST), count(IDC_MIDI_IN_LIST))) {
        SetControlEnabled(IDC_EXECUTE, false);
        SetControlEnabled(IDC_VERSION_CHECK, false);
    }
}

void CK2vUpdatorDlg::SetControlEnabled(int id, bool enable) {
    HWND control = GetDlgItem(m_hWnd, id);
    if (control == nullptr) return;
    if (!enable && GetFocus() == control) SetFocus(GetDlgItem(m_hWnd, IDC_DEVICE_TEXT));
    EnableWindow(control, enable ? TRUE : FALSE);
}

// Exit, Escape, the close box and Alt+F4.
void CK2vUpdatorDlg::OnClose() {
    if (m_closing) return;
    m_closing = true;
    ShowWindow(m_hWnd, SW_HIDE);  // the window goes at once
    if (m_closingHook) m_closingHook();
    EndDialog(m_hWnd, IDCANCEL);
}

void CK2vUpdatorDlg::OnDestroy() {
    if (m_destroyed || !m_core) return;
    m_destroyed = true;
    m_core->OnDestroy();
    m_core->JoinReceiver();
    // A worker may be in the middle of a control change: keep taking the
    // messages that carry them until it has seen the closing and ended.
    const ULONGLONG start = GetTickCount64();
    while (!m_core->WorkersFinished() && GetTickCount64() - start < kWorkerEndWaitMs) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    }
    if (m_core->WorkersFinished()) m_core->JoinWorkers();
}

// ---------------------------------------------------------------- feedback

void CK2vUpdatorDlg::OnDialogThread(const std::function<void()>& call) {
    platform::CallOnDialogThread(m_hWnd, [this, &call] {
        if (!m_closing && !m_destroyed) call();
    });
}

void CK2vUpdatorDlg::SetControlText(int controlId, const char* text) {
    OnDialogThread([this, controlId, text] {
        SetDlgItemTextW(m_hWnd, controlId, platform::WideFromUtf8(text).c_str());
    });
}

void CK2vUpdatorDlg::EnableControl(int controlId, bool enable) {
    OnDialogThread([this, controlId, enable] { SetControlEnabled(controlId, enable); });
}

void CK2vUpdatorDlg::SetProgressRange(int low, int high) {
    OnDialogThread([this, low, high] {
        SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETRANGE32, static_cast<WPARAM>(low), high);
    });
}

void CK2vUpdatorDlg::SetProgressPos(int position) {
    OnDialogThread([this, position] {
        SendDlgItemMessageW(m_hWnd, IDC_PROGRESS, PBM_SETPOS, static_cast<WPARAM>(position), 0);
    });
}

void CK2vUpdatorDlg::MessageBox(const char* text, const char* caption, BoxIcon icon) {
    const UINT type = icon == BoxIcon::Error         ? MB_ICONERROR
                      : icon == BoxIcon::Information ? MB_ICONINFORMATION
                                                     : MB_ICONWARNING;
    OnDialogThread([this, text, caption, type] {
        MessageBoxW(m_hWnd, platform::WideFromUtf8(text).c_str(), platform::WideFromUtf8(caption).c_str(),
                    type | MB_OK);
    });
}

// The calls that `steps` makes come from the dialog thread and run at once.
void CK2vUpdatorDlg::RunAsOneStep(const std::function<void()>& steps) { OnDialogThread(steps); }
