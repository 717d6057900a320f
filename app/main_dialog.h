#pragma once
#include <functional>
#include <QIcon>
#include <memory>

#include "engine/dialog_feedback.h"
#include "engine/updater_core.h"
#include "platform/qt/template_dialog.h"

class QComboBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// The program's one window, from template 103. It owns the core (ports, reply
// state, receiver thread, workers) and carries out on its own thread every
// control change that a worker asks for.
class CK2vUpdatorDlg : public platform::TemplateDialog, public DialogFeedback {
    Q_OBJECT
public:
    CK2vUpdatorDlg(midi::MidiService& service, int instance, QWidget* parent = nullptr);
    ~CK2vUpdatorDlg() override;

    // DialogFeedback: callable from any thread; takes effect on the dialog thread.
    void SetControlText(int controlId, const char* text) override;
    void EnableControl(int controlId, bool enable) override;
    void SetProgressRange(int low, int high) override;
    void SetProgressPos(int position) override;
    void MessageBox(const char* text, const char* caption, BoxIcon icon) override;
    void RunAsOneStep(const std::function<void()>& steps) override;
    // The window shows its texts and boxes; the typed results are for other
    // front ends, and each operation's outcome for the outcome hook.
    void DeviceIdentified(int, int) override {}
    void VersionsRead(const AreaVersion (&)[3]) override {}
    void OperationEnded(const Outcome& outcome) override {
        if (m_outcomeHook) m_outcomeHook(outcome);
    }

    void OnSysCommand(unsigned command, intptr_t parameter);
    QIcon OnQueryDragIcon() const { return m_hIcon; }
    // The window system menu's stand-in: the dialog's context menu.
    QMenu* SystemMenu() const { return m_systemMenu; }
    UpdaterCore& Core() { return *m_core; }
    // Runs first when the window closes, before the ports are closed (the
    // application bounds its teardown there).
    void SetClosingHook(std::function<void()> hook) { m_closingHook = std::move(hook); }
    // Asked when a scan finds no device: true when the MIDI system is closed to
    // this user, which the status field then says.
    void SetMidiAccessCheck(std::function<bool()> denied) { m_midiAccessDenied = std::move(denied); }
    // Told how each operation ended, on the dialog thread, in the step that
    // ended it (the window already holds the end state, not yet painted).
    void SetOutcomeHook(std::function<void(const Outcome&)> hook) { m_outcomeHook = std::move(hook); }

protected:
    bool OnInitDialog() override;
    void OnCommand(int id) override;
    void done(int result) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    std::function<void()> m_closingHook;
    std::function<bool()> m_midiAccessDenied;
    std::function<void(const Outcome&)> m_outcomeHook;
    void DoDataExchange();
    void OnExecute();
    void OnVersionCheck();
    void OnRescanDevice();
    void OnDestroy();
    void ScanDevices();
    void ApplyPortListRule();
    // Carries out a worker's request on the dialog thread, unless the window is
    // closing: then nothing more is shown, above all no box over a hidden window.
    template <typename Call>
    void OnDialogThread(Call&& call);

    int m_instance;
    QIcon m_hIcon;
    std::unique_ptr<UpdaterCore> m_core;
    QMenu* m_systemMenu = nullptr;
    bool m_closing = false;  // dialog thread only: set first thing when the window closes
    bool m_destroyed = false;

    QComboBox* m_midiInList = nullptr;
    QComboBox* m_midiOutList = nullptr;
    QProgressBar* m_progress = nullptr;
    QPushButton* m_executeButton = nullptr;
    QLineEdit* m_statusText = nullptr;
    QPushButton* m_rescanButton = nullptr;
    QLineEdit* m_stepText = nullptr;
    QPushButton* m_versionButton = nullptr;
    QPlainTextEdit* m_deviceText = nullptr;
};
