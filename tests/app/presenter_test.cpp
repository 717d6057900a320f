// The window's decisions without a window: what a scan shows (the device field,
// the buttons, the selection, and why a device cannot be used), the port-list
// rule, the disabled button that starts nothing, and the close. The presenter
// over a recording view, on the in-process service with named ports.
#include "app/updater_presenter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/access_texts.h"
#include "midi/virtual/virtual_midi_service.h"
#include "res/resource_ids.h"
#include "res/strings.h"
#include "sim/sim_device.h"
#include "sim/virtual_attachment.h"
#include "tests/support/recording_feedback.h"

using testing_support::RecordingView;

namespace {

struct ScanRow {
    const char* name;
    std::vector<std::string> outs, ins;
    midi::MidiSystemProblem problem;  // what the MIDI system says is in the way
    bool enabledBefore;  // the buttons' state before the scan
    const char* device;  // the device field afterwards
    bool enabled;        // "Execute" and "Version Check" afterwards
    int outSelected, inSelected;
    const char* status;  // the status field afterwards
    const char* toolTip;
};

class Ports {
public:
    Ports(const std::vector<std::string>& outs, const std::vector<std::string>& ins) {
        for (const auto& name : outs) m_service.AddOutputPort(name, [](const uint8_t*, size_t) {});
        for (const auto& name : ins) m_service.AddInputPort(name);
    }
    midi::VirtualMidiService& Service() { return m_service; }

private:
    midi::VirtualMidiService m_service;
};

const std::string kDevice = "MERQ TRV-62";
const std::string kThrough = "Midi Through Port-0";
constexpr midi::MidiSystemProblem kNone = midi::MidiSystemProblem::None;
constexpr midi::MidiSystemProblem kDenied = midi::MidiSystemProblem::AccessDenied;
constexpr midi::MidiSystemProblem kFull = midi::MidiSystemProblem::SequencerFull;

TEST(PresenterScan, EachResultAtStartAndAfterARescan) {
    const std::vector<ScanRow> rows = {
        {"one device beside a through port", {kThrough, kDevice}, {kThrough, kDevice}, kNone, false,
         texts::kDeviceFound, true, 1, 1, "", ""},
        {"the device's port is the only output", {kDevice}, {kThrough, kDevice}, kNone, true, texts::kDeviceFound,
         false, 0, 1, access_texts::kLoneOutputShort, access_texts::kLoneOutput},
        {"two devices", {kThrough, kDevice, kDevice}, {kDevice, kDevice}, kNone, true, texts::kMultipleDevices, false,
         -1, -1, "", ""},
        {"no device, buttons left as they were", {kThrough, "Synth"}, {kThrough}, kNone, true, texts::kNoDevice, true,
         -1, -1, "", ""},
        {"no device and a single output: the rule disables", {kThrough}, {kThrough}, kNone, true, texts::kNoDevice,
         false, -1, -1, "", ""},
        {"no device on a MIDI system closed to this user", {}, {}, kDenied, true, texts::kNoDevice, false, -1, -1,
         access_texts::kMidiAccessDeniedShort, access_texts::kMidiAccessDenied},
        {"the closed system's hint only where no device was found", {kDevice}, {kDevice}, kDenied, true,
         texts::kDeviceFound, false, 0, 0, access_texts::kLoneOutputShort, access_texts::kLoneOutput},
        {"no device on a sequencer with no client free", {}, {}, kFull, true, texts::kNoDevice, false, -1, -1,
         access_texts::kSequencerFullShort, access_texts::kSequencerFull},
    };
    for (const ScanRow& row : rows) {
        for (const bool rescan : {false, true}) {
            SCOPED_TRACE(std::string(row.name) + (rescan ? ", rescan" : ", start"));
            Ports ports(row.outs, row.ins);
            RecordingView view;
            UpdaterPresenter presenter(ports.Service(), 1, view);
            presenter.SetMidiProblemCheck([&row] { return row.problem; });
            view.Enable(IDC_EXECUTE, row.enabledBefore);
            view.Enable(IDC_VERSION_CHECK, row.enabledBefore);
            if (rescan) {
                view.SetText(IDC_STATUS_TEXT, "Version update completed.");
                presenter.OnCommand(IDC_RESCAN);
            } else {
                presenter.OnInitDialog();
            }
            EXPECT_EQ(view.Text(IDC_DEVICE_TEXT), row.device);
            EXPECT_EQ(view.Enabled(IDC_EXECUTE), row.enabled);
            EXPECT_EQ(view.Enabled(IDC_VERSION_CHECK), row.enabled);
            EXPECT_TRUE(view.Enabled(IDC_RESCAN));
            EXPECT_EQ(view.ListCount(IDC_MIDI_OUT_LIST), static_cast<int>(row.outs.size()));
            EXPECT_EQ(view.ListCount(IDC_MIDI_IN_LIST), static_cast<int>(row.ins.size()));
            EXPECT_EQ(view.ListSelection(IDC_MIDI_OUT_LIST), row.outSelected);
            EXPECT_EQ(view.ListSelection(IDC_MIDI_IN_LIST), row.inSelected);
            EXPECT_EQ(view.Text(IDC_STATUS_TEXT), row.status);
            EXPECT_EQ(view.ToolTip(IDC_STATUS_TEXT), row.toolTip);
            if (rescan) {
                EXPECT_EQ(view.Pos(), 0);
            }
            presenter.OnDestroy();
        }
    }
}

// A reason of an earlier scan goes once it no longer holds.
TEST(PresenterScan, AReasonGoesWithTheScanThatGaveIt) {
    midi::VirtualMidiService service;
    sim::SimDevice device;
    sim::VirtualAttachment attachment(service, device, kDevice);
    RecordingView view;
    UpdaterPresenter presenter(service, 1, view);
    presenter.OnInitDialog();
    ASSERT_EQ(view.Text(IDC_STATUS_TEXT), access_texts::kLoneOutputShort);
    service.AddOutputPort(kThrough, [](const uint8_t*, size_t) {});
    presenter.OnCommand(IDC_RESCAN);
    EXPECT_EQ(view.Text(IDC_STATUS_TEXT), "");
    EXPECT_EQ(view.ToolTip(IDC_STATUS_TEXT), "");
    EXPECT_TRUE(view.Enabled(IDC_EXECUTE));
    presenter.OnDestroy();
}

// The native dialog manager sends Execute's command for Return even while the
// button is disabled: a disabled button starts nothing, whichever button it is.
TEST(PresenterCommands, ADisabledButtonStartsNothing) {
    midi::VirtualMidiService service;
    sim::SimDevice device;
    sim::VirtualAttachment attachment(service, device, kDevice);
    service.AddOutputPort(kThrough, [](const uint8_t*, size_t) {});
    RecordingView view;
    UpdaterPresenter presenter(service, 1, view);
    presenter.OnInitDialog();
    ASSERT_TRUE(view.Enabled(IDC_EXECUTE));
    for (const int button : {IDC_EXECUTE, IDC_VERSION_CHECK, IDC_RESCAN}) {
        SCOPED_TRACE(button);
        view.Enable(button, false);
        const size_t events = view.EventCount();
        presenter.OnCommand(button);
        EXPECT_EQ(view.EventCount(), events);
        EXPECT_FALSE(presenter.Core().Busy());
        view.Enable(button, true);
    }
    EXPECT_TRUE(device.Log().empty());
    presenter.OnDestroy();
}

// Closing while a worker waits: the worker ends at once and nothing more is
// shown; the close returns once the worker has ended, and only then.
TEST(PresenterClose, ClosingDuringAnUpdateShowsNothingMore) {
    midi::VirtualMidiService service;
    sim::SimConfig config;
    config.rules.push_back(sim::FaultRule{sim::FrameKind::Erase, 0x40000, 0, 1, {}, 0, false, 0});  // never answered
    sim::SimDevice device(config);
    sim::VirtualAttachment attachment(service, device, kDevice);
    service.AddOutputPort(kThrough, [](const uint8_t*, size_t) {});
    RecordingView view;
    UpdaterPresenter presenter(service, 1, view);
    presenter.OnInitDialog();
    presenter.OnCommand(IDC_EXECUTE);
    ASSERT_TRUE(presenter.Core().Busy());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (device.LogOf(sim::FrameKind::Erase).size() < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(device.LogOf(sim::FrameKind::Erase).size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the worker now waits
    const size_t events = view.EventCount();
    presenter.OnClosing();
    presenter.Operations().Failed(OperationEvents::Failure::TransferError);  // a box handed over just then
    presenter.OnDestroy();
    EXPECT_TRUE(presenter.Core().WorkersFinished());
    EXPECT_EQ(view.EventCount(), events);
    EXPECT_TRUE(view.Boxes().empty());
    EXPECT_TRUE(device.LogOf(sim::FrameKind::End).empty());
}

}  // namespace
