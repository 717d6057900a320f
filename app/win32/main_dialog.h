#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/dialog_feedback.h"
#include "engine/updater_core.h"

// The system's window handle, without the system's header here: that header
// renames MessageBox and other members of DialogFeedback by macro.
struct HWND__;

// The program's one window on Windows: a modal dialog from template 103 of the
// executable's resources. It owns the core (ports, reply state, receiver
// thread, workers) and carries out on its own thread every control change that
// a worker asks for, while the worker waits.
class CK2vUpdatorDlg : public DialogFeedback {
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
    UpdaterCore& Core() { return *m_core; }

    // DialogFeedback: callable from any thread; takes effect on the dialog thread.
    void SetControlText(int controlId, const char* text) override;
    void EnableControl(int controlId, bool enable) override;
    void SetProgressRange(int low, int high) override;
    void SetProgressPos(int position) override;
    void MessageBox(const char* text, const char* caption, BoxIcon icon) override;
    void RunAsOneStep(const std::function<void()>& steps) override;
    // The window shows its texts and boxes; the typed results are for other front ends.
    void DeviceIdentified(int, int) override {}
    void VersionsRead(const AreaVersion (&)[3]) override {}
    void OperationEnded(const Outcome&) override {}

    // The window procedure's work, on the dialog thread.
    intptr_t OnMessage(HWND__* window, unsigned message, uintptr_t wParam, intptr_t lParam);

private:
    bool OnInitDialog();
    void OnCommand(int id);
    bool OnSysCommand(unsigned command, intptr_t parameter);
    void OnExecute();
    void OnVersionCheck();
    void OnRescanDevice();
    void OnClose();
    void OnDestroy();
    void ScanDevices();
    void ApplyPortListRule();
    // Enables or disables a control. A control that loses its focus by being
    // disabled hands it to the device field, which keeps the Return key: a
    // second Return must not press whatever button comes next (say "Exit").
    void SetControlEnabled(int id, bool enable);
    int32_t Selection(int listId) const;
    // Carries out a worker's request on the dialog thread, unless the window is
    // closing: then nothing more is shown, above all no box over a hidden window.
    void OnDialogThread(const std::function<void()>& call);

    HWND__* m_hWnd = nullptr;
    int m_instance;
    std::unique_ptr<UpdaterCore> m_core;
    std::function<void()> m_closingHook;
    bool m_closing = false;
    bool m_destroyed = false;
};
