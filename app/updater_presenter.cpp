#include "app/updater_presenter.h"

#include "app/access_texts.h"
#include "app/port_scan.h"
#include "platform/clock.h"
#include "res/resource_ids.h"
#include "res/strings.h"

namespace {
// A worker that is still running when the dialog closes is woken at once and
// ends within a pause of the protocol; this bounds the wait all the same.
constexpr int64_t kWorkerEndWaitMs = 30000;
}  // namespace

UpdaterPresenter::UpdaterPresenter(midi::MidiService& service, int instance, UpdaterView& view, CodePage codePage)
    : m_view(view),
      m_instance(instance),
      m_codePage(codePage),
      m_operations(view),
      m_core(std::make_unique<UpdaterCore>(service, m_operations)) {}

UpdaterPresenter::~UpdaterPresenter() {
    OnDestroy();
    if (!m_core->WorkersFinished()) {
        // A worker that has not ended may still use the core: it is kept, never
        // destroyed. The program is ending (within a few seconds of the close).
        (void)m_core.release();
    }
}

void UpdaterPresenter::OnInitDialog() {
    ScanDevices();
    ApplyPortListRule();
    ShowScanReason();
    m_core->StartReceiver();
    m_view.SetProgressRange(0, 100);
}

void UpdaterPresenter::OnCommand(int controlId) {
    if (!m_view.IsEnabled(controlId)) return;
    switch (controlId) {
        case IDC_EXECUTE: OnExecute(); break;
        case IDC_RESCAN: OnRescanDevice(); break;
        case IDC_VERSION_CHECK: OnVersionCheck(); break;
        default: break;
    }
}

// A list without a selected entry gives -1, which the port is handed unchanged.
void UpdaterPresenter::OnExecute() {
    m_core->OnExecute(m_view.ListSelection(IDC_MIDI_OUT_LIST), m_view.ListSelection(IDC_MIDI_IN_LIST));
}

void UpdaterPresenter::OnVersionCheck() {
    m_core->OnVersionCheck(m_view.ListSelection(IDC_MIDI_OUT_LIST), m_view.ListSelection(IDC_MIDI_IN_LIST));
}

// Not while busy: "Rescan Device" is disabled while an operation runs.
void UpdaterPresenter::OnRescanDevice() {
    ScanDevices();
    m_view.SetProgressPos(0);
    m_operations.ClearProgress();
    ApplyPortListRule();
    ShowScanReason();
}

void UpdaterPresenter::ScanDevices() {
    const PortScan scan = ScanPorts(m_core->m_midiOut, m_core->m_midiIn, m_instance, m_codePage);
    m_view.FillList(IDC_MIDI_OUT_LIST, scan.outNames);
    m_view.FillList(IDC_MIDI_IN_LIST, scan.inNames);
    m_lastScan = JudgeScan(scan, m_midiProblem).kind;

    const DiscoveryResult& found = scan.found;
    switch (found.decision) {
        case DiscoveryResult::Decision::OneDevice:
            m_view.Enable(IDC_EXECUTE, true);
            m_view.Enable(IDC_VERSION_CHECK, true);
            m_view.SelectListEntry(IDC_MIDI_OUT_LIST, found.outIndex);
            m_view.SelectListEntry(IDC_MIDI_IN_LIST, found.inIndex);
            m_view.SetText(IDC_DEVICE_TEXT, texts::kDeviceFound);
            break;
        case DiscoveryResult::Decision::MultipleDevices:
            m_view.Enable(IDC_EXECUTE, false);
            m_view.Enable(IDC_VERSION_CHECK, false);
            m_view.SetText(IDC_DEVICE_TEXT, texts::kMultipleDevices);
            break;
        case DiscoveryResult::Decision::NoDevice:
            m_view.SetText(IDC_DEVICE_TEXT, texts::kNoDevice);  // the buttons keep their state
            break;
    }
}

void UpdaterPresenter::ApplyPortListRule() {
    if (PortListRuleApplies(static_cast<size_t>(m_view.ListCount(IDC_MIDI_OUT_LIST)),
                            static_cast<size_t>(m_view.ListCount(IDC_MIDI_IN_LIST)))) {
        m_view.Enable(IDC_EXECUTE, false);
        m_view.Enable(IDC_VERSION_CHECK, false);
    }
}

void UpdaterPresenter::ShowScanReason() {
    switch (m_lastScan) {
        case ScanVerdict::Kind::NoMidiAccess:
            m_view.SetText(IDC_STATUS_TEXT, access_texts::kMidiAccessDeniedShort);
            m_view.SetToolTip(IDC_STATUS_TEXT, access_texts::kMidiAccessDenied);
            break;
        case ScanVerdict::Kind::SequencerFull:
            m_view.SetText(IDC_STATUS_TEXT, access_texts::kSequencerFullShort);
            m_view.SetToolTip(IDC_STATUS_TEXT, access_texts::kSequencerFull);
            break;
        case ScanVerdict::Kind::LoneOutput:
            m_view.SetText(IDC_STATUS_TEXT, access_texts::kLoneOutputShort);
            m_view.SetToolTip(IDC_STATUS_TEXT, access_texts::kLoneOutput);
            break;
        default: m_view.SetToolTip(IDC_STATUS_TEXT, ""); break;  // an earlier scan's reason no longer holds
    }
}

void UpdaterPresenter::OnClosing() { m_operations.Close(); }

void UpdaterPresenter::OnDestroy() {
    if (m_destroyed) return;
    m_destroyed = true;
    m_operations.Close();
    m_core->OnDestroy();
    m_core->JoinReceiver();
    // A worker may be in the middle of a hand-over: keep carrying those out
    // (each is dropped, the window being gone) until it has seen the closing.
    const auto deadline = platform::Clock::RealDeadline(kWorkerEndWaitMs);
    while (!m_core->WorkersFinished() && platform::Clock::Now() < deadline) m_view.ServeWaitingCalls(5);
    if (m_core->WorkersFinished()) m_core->JoinWorkers();
}
