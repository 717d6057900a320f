#pragma once
#include <QIcon>
#include <functional>

#include "app/updater_presenter.h"
#include "app/updater_view.h"
#include "platform/qt/template_dialog.h"

class QComboBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

// The program's one window, from template 103. Its handlers go to the presenter,
// which owns the core (ports, reply state, receiver thread, workers) and changes
// the controls through UpdaterView, carried out on the dialog thread.
class CK2vUpdatorDlg : public platform::TemplateDialog, public UpdaterView {
    Q_OBJECT
public:
    CK2vUpdatorDlg(midi::MidiService& service, int instance, QWidget* parent = nullptr);
    ~CK2vUpdatorDlg() override;

    void OnSysCommand(unsigned command, intptr_t parameter);
    QIcon OnQueryDragIcon() const { return m_hIcon; }
    // The window system menu's stand-in: the dialog's context menu.
    QMenu* SystemMenu() const { return m_systemMenu; }
    UpdaterCore& Core() { return m_presenter.Core(); }
    UpdaterPresenter& Presenter() { return m_presenter; }
    // Runs first when the window closes, before the ports are closed (the
    // application bounds its teardown there).
    void SetClosingHook(std::function<void()> hook) { m_closingHook = std::move(hook); }
    // Asked when a scan finds no device (see UpdaterPresenter::SetMidiProblemCheck).
    void SetMidiProblemCheck(MidiProblemCheck check) { m_presenter.SetMidiProblemCheck(std::move(check)); }
    // Told how each operation ended (see OperationPresenter::SetOutcomeHook).
    void SetOutcomeHook(OperationPresenter::OutcomeHook hook) {
        m_presenter.Operations().SetOutcomeHook(std::move(hook));
    }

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

protected:
    bool OnInitDialog() override;
    void OnCommand(int id) override;
    void done(int result) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void DoDataExchange();

    std::function<void()> m_closingHook;
    int m_instance;
    QIcon m_hIcon;
    UpdaterPresenter m_presenter;
    QMenu* m_systemMenu = nullptr;
    bool m_closing = false;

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
