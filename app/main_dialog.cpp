#include "app/main_dialog.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>

#include "app/about_dialog.h"
#include "app/access_texts.h"
#include "app/device_discovery.h"
#include "app/port_scan.h"
#include "app/instance_number.h"
#include "platform/qt/app_icon.h"
#include "platform/qt/gui_call.h"
#include "platform/qt/message_box.h"
#include "res/resource_ids.h"
#include "res/strings.h"

namespace {
// A worker that is still running when the dialog closes is woken at once and
// ends within a pause of the protocol; this bounds the wait all the same.
constexpr qint64 kWorkerEndWaitMs = 30000;
}  // namespace

CK2vUpdatorDlg::CK2vUpdatorDlg(midi::MidiService& service, int instance, QWidget* parent)
    : TemplateDialog(MainDialogTemplate(), parent),
      m_instance(instance),
      m_hIcon(platform::AppIcon()),
      m_core(std::make_unique<UpdaterCore>(service, *this)) {}

CK2vUpdatorDlg::~CK2vUpdatorDlg() {
    OnDestroy();
    if (m_core && !m_core->WorkersFinished()) {
        // Never destroy state that a worker may still use; the program is ending.
        (void)m_core.release();
    }
}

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
    ScanDevices();
    ApplyPortListRule();
    m_core->StartReceiver();
    m_progress->setRange(0, 100);
    setWindowTitle(QString::fromStdString(InstanceName(m_instance)));
    return true;
}

void CK2vUpdatorDlg::OnCommand(int id) {
    switch (id) {
        case IDC_EXECUTE: OnExecute(); break;  // OK never closes this dialog
        case IDC_EXIT: reject(); break;
        case IDC_RESCAN: OnRescanDevice(); break;
        case IDC_VERSION_CHECK: OnVersionCheck(); break;
        default: break;
    }
}

void CK2vUpdatorDlg::OnExecute() { m_core->OnExecute(m_midiOutList->currentIndex(), m_midiInList->currentIndex()); }

void CK2vUpdatorDlg::OnVersionCheck() {
    m_core->OnVersionCheck(m_midiOutList->currentIndex(), m_midiInList->currentIndex());
}

void CK2vUpdatorDlg::OnRescanDevice() {
    ScanDevices();
    m_progress->setValue(0);
    m_core->ClearProgress();
    ApplyPortListRule();
}

void CK2vUpdatorDlg::ScanDevices() {
    const PortScan scan = ScanPorts(m_core->m_midiOut, m_core->m_midiIn, m_instance);
    m_midiOutList->clear();
    for (const std::string& name : scan.outNames) m_midiOutList->addItem(QString::fromUtf8(name.c_str()));
    m_midiInList->clear();
    for (const std::string& name : scan.inNames) m_midiInList->addItem(QString::fromUtf8(name.c_str()));
    m_midiOutList->setCurrentIndex(-1);
    m_midiInList->setCurrentIndex(-1);

    const DiscoveryResult& found = scan.found;
    switch (found.decision) {
        case DiscoveryResult::Decision::OneDevice:
            SetControlEnabled(IDC_EXECUTE, true);
            SetControlEnabled(IDC_VERSION_CHECK, true);
            m_midiOutList->setCurrentIndex(found.outIndex);
            m_midiInList->setCurrentIndex(found.inIndex);
            TemplateDialog::SetControlText(IDC_DEVICE_TEXT, QString::fromUtf8(texts::kDeviceFound));
            break;
        case DiscoveryResult::Decision::MultipleDevices:
            SetControlEnabled(IDC_EXECUTE, false);
            SetControlEnabled(IDC_VERSION_CHECK, false);
            TemplateDialog::SetControlText(IDC_DEVICE_TEXT, QString::fromUtf8(texts::kMultipleDevices));
            break;
        case DiscoveryResult::Decision::NoDevice:
            TemplateDialog::SetControlText(IDC_DEVICE_TEXT, QString::fromUtf8(texts::kNoDevice));
            // The device may be there, unseen: say why where the user looks.
            if (m_midiAccessDenied && m_midiAccessDenied()) {
                m_statusText->setText(QString::fromUtf8(access_texts::kMidiAccessDeniedShort));
                m_statusText->setToolTip(QString::fromUtf8(access_texts::kMidiAccessDenied));
            }
            break;
    }
}

void CK2vUpdatorDlg::ApplyPortListRule() {
    if (PortListRuleApplies(static_cast<size_t>(m_midiOutList->count()), static_cast<size_t>(m_midiInList->count()))) {
        SetControlEnabled(IDC_EXECUTE, false);
        SetControlEnabled(IDC_VERSION_CHECK, false);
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
    m_closing = true;
    TemplateDialog::done(result);  // the window goes at once
    if (m_closingHook && !m_destroyed) m_closingHook();
    OnDestroy();
}

void CK2vUpdatorDlg::OnDestroy() {
    if (m_destroyed || !m_core) return;
    m_destroyed = true;
    m_core->OnDestroy();
    m_core->JoinReceiver();
    // A worker may be in the middle of a control change: keep carrying those
    // out until it has seen the closing and ended.
    QElapsedTimer waited;
    waited.start();
    while (!m_core->WorkersFinished() && waited.elapsed() < kWorkerEndWaitMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    if (m_core->WorkersFinished()) m_core->JoinWorkers();
}

// ---------------------------------------------------------------- feedback

template <typename Call>
void CK2vUpdatorDlg::OnDialogThread(Call&& call) {
    platform::CallOnGuiThread(this, [this, &call] {
        if (!m_closing && !m_destroyed) call();
    });
}

// The text is made into a QString on the dialog thread: a QString shared between
// threads would hand its buffer over through Qt's own reference count.
void CK2vUpdatorDlg::SetControlText(int controlId, const char* text) {
    OnDialogThread([this, controlId, text] { TemplateDialog::SetControlText(controlId, QString::fromUtf8(text)); });
}

void CK2vUpdatorDlg::EnableControl(int controlId, bool enable) {
    OnDialogThread([this, controlId, enable] { SetControlEnabled(controlId, enable); });
}

void CK2vUpdatorDlg::SetProgressRange(int low, int high) {
    OnDialogThread([this, low, high] { m_progress->setRange(low, high); });
}

void CK2vUpdatorDlg::SetProgressPos(int position) {
    OnDialogThread([this, position] { m_progress->setValue(position); });
}

void CK2vUpdatorDlg::MessageBox(const char* text, const char* caption, BoxIcon icon) {
    const platform::MessageIcon kind = icon == BoxIcon::Error         ? platform::MessageIcon::Error
                                       : icon == BoxIcon::Information ? platform::MessageIcon::Information
                                                                      : platform::MessageIcon::Warning;
    OnDialogThread([this, text, caption, kind] {
        platform::ShowMessageBox(this, QString::fromUtf8(text), QString::fromUtf8(caption), kind);
    });
}

// The calls that `steps` makes come from the dialog thread and run at once.
void CK2vUpdatorDlg::RunAsOneStep(const std::function<void()>& steps) { OnDialogThread(steps); }
