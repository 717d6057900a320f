#pragma once
#include <cstdint>
#include <functional>

#include "app/updater_presenter.h"
#include "app/updater_view.h"

// The system's window handle, without the system's header here: that header
// renames members of ours by macro.
struct HWND__;

// The program's one window on Windows: a modal dialog from template 103 of the
// executable's resources. Its handlers go to the presenter, which owns the core
// (ports, reply state, receiver thread, workers) and changes the controls
// through UpdaterView, carried out on the dialog thread.
class CK2vUpdatorDlg : public UpdaterView {
public:
    CK2vUpdatorDlg(midi::MidiService& service, int instance);
    ~CK2vUpdatorDlg() override;
    CK2vUpdatorDlg(const CK2vUpdatorDlg&) = delete;
    CK2vUpdatorDlg& operator=(const CK2vUpdatorDlg&) = delete;

    // Runs the dialog until it closes.
    intptr_t DoModal();
    // Runs first when the window closes, before the ports are closed (the
    // application bounds its teardown there).
    void SetClosingHook(std::function<void()> hook) { m_closingHook = std::move(hook); }
    UpdaterCore& Core() { return m_presenter.Core(); }

    // The window procedure's work, on the dialog thread.
    intptr_t OnMessage(HWND__* window, unsigned message, uintptr_t wParam, intptr_t lParam);

    // UpdaterView
    void CallOnDialogThread(const std::function<void()>& call) override;
    void ServeWaitingCalls(int ms) override;
    void SetText(int controlId, const char* text) override;
    void SetToolTip(int controlId, const char* text) override;
    void Enable(int controlId, bool enable) override;
    bool IsEnabled(int controlId) const override;
    void SetProgressRange(int low, int high) override;
    void SetProgressPos(int position) override;
    void ShowBox(const char* text, const char* caption, BoxIcon icon) override;
    void FillList(int listId, const std::vector<std::string>& names) override;
    void SelectListEntry(int listId, int index) override;
    int ListSelection(int listId) const override;
    int ListCount(int listId) const override;

private:
    bool OnInitDialog();
    void OnCommand(int id);
    bool OnSysCommand(unsigned command, intptr_t parameter);
    void OnClose();

    HWND__* m_hWnd = nullptr;
    HWND__* m_toolTip = nullptr;  // the fields' tooltips, or null where the system gave none
    int m_instance;
    UpdaterPresenter m_presenter;
    std::function<void()> m_closingHook;
    bool m_closing = false;
};
