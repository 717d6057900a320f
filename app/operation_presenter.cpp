#include "app/operation_presenter.h"

#include <cstdio>
#include <cstring>

#include "app/operation_texts.h"
#include "res/resource_ids.h"
#include "res/strings.h"

namespace {
// The version check's report: the device's version, the marker and the image's
// version of each area. The marker says that an update writes the area, not
// that the versions differ.
void FormatVersionReport(const OperationEvents::AreaVersion (&areas)[3], char* report, size_t size) {
    char device[3][7];
    const char* marker[3];
    for (int area = 0; area < 3; ++area) {
        if (areas[area].erased) {
            std::strcpy(device[area], "Erased");
        } else {
            std::memcpy(device[area], areas[area].device, 4);  // as they came, up to a zero byte
            device[area][4] = '\0';
        }
        marker[area] = std::strcmp(areas[area].image, "    ") == 0 ? "  " : "->";
    }
    std::snprintf(report, size, texts::kVersionReportFormat, device[0], marker[0], areas[0].image, device[1],
                  marker[1], areas[1].image, device[2], marker[2], areas[2].image);
}
}  // namespace

int OperationPresenter::MessageId(Failure failure) { return operation_texts::FailureMessageId(failure); }

// One hand-over per change, as each control call once was.
template <typename Change>
void OperationPresenter::Show(const Change& change) {
    m_view.CallOnDialogThread([this, &change] {
        if (!m_closed) change();
    });
}

void OperationPresenter::Started(Operation operation) {
    m_operation = operation;
    m_programming = false;
    Show([this, operation] {
        m_view.Enable(IDC_MIDI_IN_LIST, false);
        m_view.Enable(IDC_MIDI_OUT_LIST, false);
        m_view.Enable(IDC_EXECUTE, false);
        m_view.Enable(IDC_RESCAN, false);
        // "Version Check" stays enabled during a check: a second press is refused.
        if (operation == Operation::Update) m_view.Enable(IDC_VERSION_CHECK, false);
        if (operation == Operation::VersionCheck) ClearProgress();
    });
}

void OperationPresenter::Failed(Failure failure) {
    const int id = MessageId(failure);
    if (id == 0) return;
    Show([this, id] { m_view.ShowBox(LoadResString(id), LoadResString(IDS_ERROR_CAPTION), UpdaterView::BoxIcon::Error); });
}

void OperationPresenter::StepChanged(int number, int count) {
    char step[32];
    std::snprintf(step, sizeof step, texts::kStepFormat, number, count);
    Show([this, &step] { m_view.SetText(IDC_STEP_TEXT, step); });
}

void OperationPresenter::StatusChanged(Status status, int offset, int total) {
    char formatted[64];
    const char* text = "";
    switch (status) {
        case Status::Cleared: break;
        case Status::Erasing: text = LoadResString(IDS_ERASING); break;
        case Status::Transmitting:
            // The offset of the block being sent, not the bytes done.
            std::snprintf(formatted, sizeof formatted, LoadResString(IDS_DATA_TRANSMIT), offset, total);
            text = formatted;
            break;
        case Status::WaitingForLateAnswer: text = texts::kWaitingForLateAnswer; break;
        case Status::StartingOver:
            // What the last pass showed is over: a failure before the new pass
            // programs the flash clears the fields, as the first pass's would.
            m_programming = false;
            text = texts::kStartingOver;
            break;
    }
    Show([this, text] { m_view.SetText(IDC_STATUS_TEXT, text); });
}

void OperationPresenter::ProgressStarted(Phase, int total) {
    Show([this, total] { m_view.SetProgressRange(0, total); });
}

void OperationPresenter::Progress(Phase, int done, int) {
    Show([this, done] { m_view.SetProgressPos(done); });
}

void OperationPresenter::VersionsRead(const AreaVersion (&areas)[3]) {
    char report[1024];
    FormatVersionReport(areas, report, sizeof report);
    Show([this, &report] { m_view.ShowBox(report, texts::kVersionReportCaption, UpdaterView::BoxIcon::Information); });
}

// On the dialog thread: inside the end's one step, or, for an operation that
// did not start or that the closing ended, from the handler itself. The hook
// comes last, with the end state in the controls.
void OperationPresenter::Ended(const Outcome& outcome) {
    if (!m_closed) ShowEnd(outcome);
    if (m_outcomeHook) {
        const bool updated = outcome.end == Outcome::End::Completed && m_operation == Operation::Update;
        m_outcomeHook(outcome, updated ? IDS_UPDATE_COMPLETED : MessageId(outcome.failure));
    }
}

void OperationPresenter::ShowEnd(const Outcome& outcome) {
    switch (outcome.end) {
        case Outcome::End::Completed:
            if (m_operation == Operation::Update) {
                m_view.SetText(IDC_STATUS_TEXT, LoadResString(IDS_UPDATE_COMPLETED));
                RestoreIdleControls();
                EnableExecute(false);  // until the next scan finds the device
            } else {
                RestoreIdleControls();
            }
            break;
        case Outcome::End::Failed:
            // A failure before the flash was touched leaves nothing worth showing;
            // one during programming shows where the update stopped.
            if (m_operation == Operation::Update && !m_programming && outcome.failure != Failure::WorkerNotStarted) {
                ClearProgress();
            }
            RestoreIdleControls();
            break;
        case Outcome::End::NotStarted:  // the controls are as they were
        case Outcome::End::Closing: break;
    }
}

void OperationPresenter::RunAsOneStep(const std::function<void()>& steps) { Show(steps); }

void OperationPresenter::RestoreIdleControls() {
    m_view.Enable(IDC_EXECUTE, true);
    m_view.Enable(IDC_RESCAN, true);
}

void OperationPresenter::EnableExecute(bool enable) { m_view.Enable(IDC_EXECUTE, enable); }

void OperationPresenter::ClearProgress() {
    m_view.SetText(IDC_STEP_TEXT, "");
    m_view.SetText(IDC_STATUS_TEXT, "");
    m_view.SetProgressPos(0);
}
