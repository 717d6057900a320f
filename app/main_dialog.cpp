#include "app/main_dialog.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include "app/about_dialog.h"
#include "app/instance_number.h"
#include "platform/qt/app_icon.h"
#include "platform/qt/gui_call.h"
#include "platform/qt/message_box.h"
#include "res/resource_ids.h"
#include "res/strings.h"

CK2vUpdatorDlg::CK2vUpdatorDlg(midi::MidiService& service, int instance, QWidget* parent)
    : TemplateDialog(MainDialogTemplate(), parent),
      m_instance(instance),
      m_hIcon(platform::AppIcon()),
      m_presenter(service, instance, *this) {}

// The presenter's close runs here, while the window is whole; its own end then
// only keeps a core that a worker still uses.
CK2vUpdatorDlg::~CK2vUpdatorDlg() { m_presenter.OnDestroy(); }

void CK2vUpdatorDlg::DoDataExchange() {
    m_midiInList = List(IDC_MIDI_IN_LIST);
    m_midiOutList = List(IDC_MIDI_OUT_LIST);
    m_progress = Progress(IDC_PROGRESS);
    m_executeButton = Button(IDC_EXECUTE);
    m_statusText = qobject_cast<QLineEdit*>(Control(IDC_STATUS_TEXT));
    m_rescanButton = Button(IDC_RESCAN);
    m_stepText = qobject_cast<QLineEdit*>(Control(IDC_STEP_TEXT));
    m_versionButton = Button(IDC_VERSION_CHECK);
    m_deviceText = qobject_cast<QPlainTextEdit*>(Control(IDC_DEVICE_TEXT));
}

bool CK2vUpdatorDlg::OnInitDialog() {
    DoDataExchange();

    // The About item of the system menu; on this platform the dialog's context menu.
    const QString about = QString::fromUtf8(LoadResString(IDS_ABOUTBOX));
    if (!about.isEmpty()) {
        m_systemMenu = new QMenu(this);
        m_systemMenu->setObjectName(QStringLiteral("systemMenu"));
        m_systemMenu->addSeparator();
        QAction* item = m_systemMenu->addAction(about);
        connect(item, &QAction::triggered, this, [this] { OnSysCommand(IDM_ABOUTBOX, 0); });
    }

    setWindowIcon(m_hIcon);
    m_presenter.OnInitDialog();
    setWindowTitle(QString::fromStdString(InstanceName(m_instance)));
    return true;
}

void CK2vUpdatorDlg::OnCommand(int id) {
    if (id == IDC_EXIT) {
        reject();
    } else {
        m_presenter.OnCommand(id);  // OK (Execute) never closes this dialog
    }
}

void CK2vUpdatorDlg::OnSysCommand(unsigned command, intptr_t /*parameter*/) {
    if ((command & 0xFFF0u) == IDM_ABOUTBOX) {
        CAboutDlg about(nullptr);
        about.DoModal();
    }
    // Other system commands (move, close, ...) are the window manager's here.
}

void CK2vUpdatorDlg::contextMenuEvent(QContextMenuEvent* event) {
    if (m_systemMenu != nullptr) m_systemMenu->exec(event->globalPos());
}

void CK2vUpdatorDlg::done(int result) {
    const bool first = !m_closing;
    m_closing = true;
    m_presenter.OnClosing();
    TemplateDialog::done(result);  // the window goes at once
    if (first && m_closingHook) m_closingHook();
    m_presenter.OnDestroy();
}

// ---------------------------------------------------------------- the view

void CK2vUpdatorDlg::CallOnDialogThread(const std::function<void()>& call) { platform::CallOnGuiThread(this, call); }

// Waits for events, at most `ms` (the timer's event ends the wait), and serves
// those that came: a worker's call wakes it at once. (processEvents with a time
// alone returns at once when nothing waits, and its caller's loop would spin.)
void CK2vUpdatorDlg::ServeWaitingCalls(int ms) {
    QTimer bound;
    bound.setSingleShot(true);
    bound.start(ms);
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void CK2vUpdatorDlg::SetText(int controlId, const char* text) {
    TemplateDialog::SetControlText(controlId, QString::fromUtf8(text));
}

void CK2vUpdatorDlg::SetToolTip(int controlId, const char* text) {
    if (QWidget* control = Control(controlId)) control->setToolTip(QString::fromUtf8(text));
}

void CK2vUpdatorDlg::Enable(int controlId, bool enable) { SetControlEnabled(controlId, enable); }

bool CK2vUpdatorDlg::IsEnabled(int controlId) const {
    const QWidget* control = Control(controlId);
    return control != nullptr && control->isEnabled();
}

void CK2vUpdatorDlg::SetProgressRange(int low, int high) { m_progress->setRange(low, high); }

void CK2vUpdatorDlg::SetProgressPos(int position) { m_progress->setValue(position); }

void CK2vUpdatorDlg::ShowBox(const char* text, const char* caption, BoxIcon icon) {
    platform::ShowMessageBox(this, QString::fromUtf8(text), QString::fromUtf8(caption),
                             icon == BoxIcon::Error ? platform::MessageIcon::Error : platform::MessageIcon::Information);
}

void CK2vUpdatorDlg::FillList(int listId, const std::vector<std::string>& names) {
    QComboBox* list = List(listId);
    list->clear();
    for (const std::string& name : names) list->addItem(QString::fromUtf8(name.c_str()));
    list->setCurrentIndex(-1);
}

void CK2vUpdatorDlg::SelectListEntry(int listId, int index) { List(listId)->setCurrentIndex(index); }

int CK2vUpdatorDlg::ListSelection(int listId) const { return List(listId)->currentIndex(); }

int CK2vUpdatorDlg::ListCount(int listId) const { return List(listId)->count(); }
