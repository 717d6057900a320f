// The window's decisions without a window: what a scan shows (the device field,
// the buttons, the selection, and why a device cannot be used), the port-list
// rule, the disabled button that starts nothing, and the close. The presenter
// over a recording view, on the in-process service with named ports.
#include "app/updater_presenter.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/access_texts.h"
#include "midi/virtual/virtual_midi_service.h"
#include "platform/clock.h"
#include "res/resource_ids.h"
#include "res/strings.h"
#include "sim/sim_device.h"
#include "sim/virtual_attachment.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/time_scale.h"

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

// The outcome hook (the demo's "the end is on screen") meets the end state in
// the controls: the version check's report answered, the buttons enabled again.
TEST(PresenterOutcome, TheHookComesOnceTheEndIsInTheControls) {
    platform::ScopedClockScale fast(testclock::Fast(0.05));
    midi::VirtualMidiService service;
    sim::SimDevice device;
    sim::VirtualAttachment attachment(service, device, kDevice);
    service.AddOutputPort(kThrough, [](const uint8_t*, size_t) {});
    RecordingView view;
    UpdaterPresenter presenter(service, 1, view);
    std::mutex mutex;
    std::vector<std::string> seen;  // what the controls held when the hook came
    presenter.Operations().SetOutcomeHook([&](const OperationEvents::Outcome& outcome, int) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(std::string(outcome.end == OperationEvents::Outcome::End::Completed ? "completed" : "not") +
                       (view.Enabled(IDC_RESCAN) ? ", Rescan enabled" : ", Rescan disabled") +
                       (view.Enabled(IDC_EXECUTE) ? ", Execute enabled" : ", Execute disabled") + ", " +
                       std::to_string(view.Boxes().size()) + " box");
    });
    presenter.OnInitDialog();
    presenter.OnCommand(IDC_VERSION_CHECK);
    const auto deadline = platform::Clock::RealDeadline(30000);
    while (!presenter.Core().WorkersFinished() && platform::Clock::Now() < deadline) platform::SleepRealMs(1);
    ASSERT_TRUE(presenter.Core().WorkersFinished());
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(seen, std::vector<std::string>{"completed, Rescan enabled, Execute enabled, 1 box"});
    ASSERT_EQ(view.Boxes().size(), 1u);
    EXPECT_EQ(view.Boxes()[0].caption, texts::kVersionReportCaption);
}

// Stands in for a dialog whose thread carries out other threads' calls only
// when its event loop runs: a call from another thread waits in a queue until
// ServeWaitingCalls (or Serve) runs it on the dialog thread, the thread that
// made the view. The dialog thread's own calls run at once.
class QueuingView : public RecordingView {
public:
    void CallOnDialogThread(const std::function<void()>& call) override {
        if (std::this_thread::get_id() == m_dialogThread) {
            call();
            return;
        }
        bool done = false;
        std::unique_lock<std::mutex> lock(m_mutex);
        m_queue.push_back({&call, &done});
        m_changed.notify_all();
        m_changed.wait(lock, [&done] { return done; });
    }
    // Waits up to `ms` for a call, then runs every call that waits.
    void ServeWaitingCalls(int ms) override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_until(lock, platform::Clock::RealDeadline(ms), [this] { return !m_queue.empty(); });
        while (!m_queue.empty()) {
            const Pending waiting = m_queue.front();
            m_queue.erase(m_queue.begin());
            lock.unlock();
            (*waiting.call)();
            lock.lock();
            *waiting.done = true;
            m_changed.notify_all();
        }
    }
    // Serves the calls until `done` holds; false if it did not within `ms`.
    bool ServeUntil(const std::function<bool()>& done, int ms) {
        const auto deadline = platform::Clock::RealDeadline(ms);
        while (!done()) {
            if (platform::Clock::Now() > deadline) return false;
            ServeWaitingCalls(5);
        }
        return true;
    }
    // Waits, serving nothing, until a call waits; false if none did within `ms`.
    bool WaitForCall(int ms) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_until(lock, platform::Clock::RealDeadline(ms), [this] { return !m_queue.empty(); });
    }
    size_t WaitingCalls() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.size();
    }

private:
    struct Pending {
        const std::function<void()>* call;
        bool* done;
    };
    const std::thread::id m_dialogThread = std::this_thread::get_id();
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Pending> m_queue;
};

// Closing while the worker waits in a hand-over (the identity request's box):
// the close serves the call, which shows nothing now, and returns once the
// worker has ended; the call would wait for good if the close did not serve it.
TEST(PresenterClose, ClosingWhileTheWorkerHandsOverABoxShowsNothingMore) {
    platform::ScopedClockScale fast(testclock::Fast(0.005));  // the three 10 s waits in 150 ms
    midi::VirtualMidiService service;
    sim::SimConfig config;
    config.rules.push_back(sim::FaultRule{sim::FrameKind::IdentityRequest, -1, 0, 3, {}, 0, false, 0});  // never answered
    sim::SimDevice device(config);
    sim::VirtualAttachment attachment(service, device, kDevice);
    service.AddOutputPort(kThrough, [](const uint8_t*, size_t) {});
    QueuingView view;
    UpdaterPresenter presenter(service, 1, view);
    presenter.OnInitDialog();
    presenter.OnCommand(IDC_EXECUTE);
    ASSERT_TRUE(presenter.Core().Busy());
    // The update's start is shown up to its step; then the worker asks and
    // waits, and at the time-out hands over its box, which nobody serves yet.
    ASSERT_TRUE(view.ServeUntil([&] { return !view.Text(IDC_STEP_TEXT).empty(); }, 30000));
    ASSERT_TRUE(view.WaitForCall(30000));
    const size_t events = view.EventCount();
    presenter.OnClosing();
    presenter.OnDestroy();
    EXPECT_TRUE(presenter.Core().WorkersFinished());
    EXPECT_EQ(view.WaitingCalls(), 0u);
    EXPECT_EQ(view.EventCount(), events);
    EXPECT_TRUE(view.Boxes().empty());
    EXPECT_EQ(device.LogOf(sim::FrameKind::IdentityRequest).size(), 3u);
    EXPECT_TRUE(device.LogOf(sim::FrameKind::Begin).empty());
    // (Only where the close failed to: the worker must not outlive the view.)
    view.ServeUntil([&] { return presenter.Core().WorkersFinished(); }, 30000);
}

}  // namespace
