#include "app/main_dialog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <functional>
#include <thread>

#include <QComboBox>
#include <QEvent>
#include <QFontMetrics>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/about_dialog.h"
#include "app/access_texts.h"
#include "res/embedded_images.h"
#include "res/resource_ids.h"
#include "res/strings.h"
#include "platform/clock.h"
#include "sim/simulated_system.h"
#include "tests/support/qt_helpers.h"

using sim::FrameKind;
using sim::SimConfig;
using sim::SimulatedSystem;
using testing_support::BoxAnswerer;
using testing_support::WaitUntil;

namespace {

// The real dialog over the virtual service with the simulated device, as a user
// meets it: buttons are clicked, boxes answered.
class DialogTest : public ::testing::Test {
protected:
    void Open(SimConfig config = {}, bool withMidiThrough = true, int instance = 1) {
        system = std::make_unique<SimulatedSystem>(std::move(config), "MERQ TRV-62", withMidiThrough);
        dialog = std::make_unique<CK2vUpdatorDlg>(*system, instance);
        dialog->Create();
    }
    void TearDown() override {
        dialog.reset();
        // The device judged every frame the window sent against its exchange.
        if (system) {
            for (const std::string& violation : system->device.ExchangeViolations())
                ADD_FAILURE() << "exchange violation: " << violation;
        }
        system.reset();
    }
    QString Text(int id) const { return dialog->ControlText(id); }
    bool Enabled(int id) const { return dialog->Control(id)->isEnabled(); }
    void Click(int id) { QTest::mouseClick(dialog->Button(id), Qt::LeftButton); }

    std::unique_ptr<SimulatedSystem> system;
    std::unique_ptr<CK2vUpdatorDlg> dialog;
    BoxAnswerer boxes;
};

TEST_F(DialogTest, FullUpdateByClickingExecute) {
    Open();
    EXPECT_EQ(dialog->windowTitle(), "MERQ TRV-62 System v1.10 Updater");
    EXPECT_EQ(Text(IDC_DEVICE_TEXT), "Device found. \nReady for update.");
    EXPECT_EQ(dialog->List(IDC_MIDI_OUT_LIST)->currentText(), "MERQ TRV-62");
    EXPECT_EQ(dialog->List(IDC_MIDI_IN_LIST)->currentText(), "MERQ TRV-62");
    ASSERT_TRUE(Enabled(IDC_EXECUTE));
    ASSERT_TRUE(Enabled(IDC_VERSION_CHECK));

    Click(IDC_EXECUTE);
    EXPECT_FALSE(Enabled(IDC_EXECUTE));
    EXPECT_FALSE(Enabled(IDC_RESCAN));
    EXPECT_FALSE(Enabled(IDC_VERSION_CHECK));
    EXPECT_FALSE(Enabled(IDC_MIDI_IN_LIST));
    ASSERT_TRUE(WaitUntil([&] { return Text(IDC_STATUS_TEXT) == "Version update completed."; }, 60000));
    ASSERT_TRUE(WaitUntil([&] { return !dialog->Core().Busy(); }, 5000));
    EXPECT_TRUE(WaitUntil([&] { return !Enabled(IDC_EXECUTE); }, 5000));

    // The state after a completed update.
    EXPECT_EQ(Text(IDC_STEP_TEXT), "2/2");
    EXPECT_EQ(dialog->Progress(IDC_PROGRESS)->maximum(), 262144);
    EXPECT_EQ(dialog->Progress(IDC_PROGRESS)->value(), 262144);
    EXPECT_FALSE(Enabled(IDC_VERSION_CHECK));
    EXPECT_TRUE(Enabled(IDC_RESCAN));
    EXPECT_TRUE(Enabled(IDC_EXIT));
    EXPECT_TRUE(boxes.seen.empty());
    ImageView image;
    ASSERT_TRUE(FindImage(143, &image));
    EXPECT_EQ(system->device.ReadFlash(0x40000, 0x40000), std::vector<uint8_t>(image.data, image.data + image.size));

    // A rescan finds the device again and enables both buttons.
    Click(IDC_RESCAN);
    EXPECT_TRUE(Enabled(IDC_EXECUTE));
    EXPECT_TRUE(Enabled(IDC_VERSION_CHECK));
    EXPECT_EQ(Text(IDC_STATUS_TEXT), "");
    EXPECT_EQ(dialog->Progress(IDC_PROGRESS)->value(), 0);
}

// The dialog thread serves the worker's hand-overs and the user's clicks from one
// queue. A click that comes in while the end of an update is being handed over
// must meet the whole end state, never a part of it.
TEST_F(DialogTest, RescanClickedAsTheUpdateEndsMeetsTheWholeEndState) {
    Open();
    // As soon as "Rescan Device" is enabled, the user clicks it: the click waits
    // in the queue behind the hand-over under way.
    bool clicked = false;
    struct ClickWhenEnabled : QObject {
        std::function<void()> onEnabled;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (event->type() == QEvent::EnabledChange && static_cast<QWidget*>(watched)->isEnabled()) onEnabled();
            return false;
        }
    } filter;
    filter.onEnabled = [&] {
        if (clicked || Text(IDC_STATUS_TEXT) != "Version update completed.") return;
        clicked = true;
        QMetaObject::invokeMethod(dialog.get(), [&] { dialog->Button(IDC_RESCAN)->click(); }, Qt::QueuedConnection);
    };
    dialog->Button(IDC_RESCAN)->installEventFilter(&filter);
    Click(IDC_EXECUTE);
    ASSERT_TRUE(WaitUntil([&] { return clicked && !dialog->Core().Busy() && dialog->Core().WorkersFinished(); }, 60000));
    QTest::qWait(50);  // anything still queued
    dialog->Button(IDC_RESCAN)->removeEventFilter(&filter);
    // The rescan came last: the device is found again, Execute enabled.
    EXPECT_EQ(Text(IDC_STATUS_TEXT), "");
    EXPECT_TRUE(Enabled(IDC_EXECUTE));
    EXPECT_TRUE(Enabled(IDC_VERSION_CHECK));
    EXPECT_TRUE(boxes.seen.empty());
}

// A box that a worker hands over just before the window closes is never shown:
// the window is hidden, and the program ends a few seconds later.
TEST_F(DialogTest, ABoxHandedOverAsTheWindowClosesIsNotShown) {
    Open();
    std::atomic<bool> asking{false}, answered{false};
    std::thread worker([&] {
        asking = true;
        // As a worker tells of a failure: the error box is handed over to the dialog thread.
        dialog->Presenter().Operations().Failed(OperationEvents::Failure::TransferError);
        answered = true;
    });
    while (!asking) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the hand-over is queued
    dialog->reject();
    const bool returned = WaitUntil([&] { return answered.load(); }, 5000);
    worker.join();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(boxes.seen.empty());
}

// The processor time of the calling thread, in milliseconds.
double ThreadCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// A close while the worker sleeps through the 500 ms pause before programming
// waits for it: the dialog thread waits for the worker's calls, it does not spin.
TEST_F(DialogTest, AClosingThatWaitsForTheWorkerDoesNotSpin) {
    Open();
    // The begin frame's answer clears the status: the pause starts.
    std::vector<QString> statuses;
    auto* status = qobject_cast<QLineEdit*>(dialog->Control(IDC_STATUS_TEXT));
    QObject::connect(status, &QLineEdit::textChanged, [&](const QString& text) { statuses.push_back(text); });
    Click(IDC_EXECUTE);
    ASSERT_TRUE(WaitUntil([&] { return statuses.size() >= 2; }, 30000));
    ASSERT_EQ(statuses[0], "Erasing Flash memory.");
    ASSERT_EQ(statuses[1], "");
    const double cpuBefore = ThreadCpuMs();
    const auto wallBefore = platform::Clock::Now();
    dialog->reject();
    const double wallMs = std::chrono::duration<double, std::milli>(platform::Clock::Now() - wallBefore).count();
    const double cpuMs = ThreadCpuMs() - cpuBefore;
    std::printf("the close waited %.0f ms, of which %.1f ms on the processor\n", wallMs, cpuMs);
    EXPECT_TRUE(dialog->Core().WorkersFinished());
    EXPECT_LT(cpuMs, wallMs / 4 + 20) << "the close spun while it waited";
    EXPECT_TRUE(system->device.LogOf(FrameKind::Erase).empty()) << "nothing sent after the close";
}

TEST_F(DialogTest, VersionCheckShowsTheReport) {
    SimConfig config;
    config.subVersion = "1.02";
    Open(config);
    Click(IDC_VERSION_CHECK);
    EXPECT_TRUE(Enabled(IDC_VERSION_CHECK)) << "stays enabled during a check";
    ASSERT_TRUE(WaitUntil([&] { return !boxes.seen.empty() && !dialog->Core().Busy(); }, 30000));
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].caption, "Version Information");
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes.seen[0].text, "BOOT:\t\t1.00         \nSUB: \t\t1.02         \nMAIN:\t\t1.00 -> 1.10 ");
    EXPECT_TRUE(Enabled(IDC_EXECUTE));
    EXPECT_TRUE(Enabled(IDC_RESCAN));
}

TEST_F(DialogTest, VersionCheckPressedDuringACheck) {
    SimConfig config;
    config.replyDelayMs = 150;
    Open(config);
    Click(IDC_VERSION_CHECK);
    Click(IDC_VERSION_CHECK);
    ASSERT_TRUE(WaitUntil([&] { return boxes.seen.size() == 2 && !dialog->Core().Busy(); }, 30000));
    EXPECT_EQ(boxes.seen[0].caption, "Error");
    EXPECT_EQ(boxes.seen[0].text, "In Progress.");
    EXPECT_EQ(boxes.seen[0].icon, QMessageBox::Critical);
    EXPECT_EQ(boxes.seen[1].caption, "Version Information") << "the check went on";
    EXPECT_EQ(system->device.LogOf(FrameKind::IdentityRequest).size(), 1u);
}

TEST_F(DialogTest, RescanAfterTheDeviceVanished) {
    Open();
    system->Unplug();
    Click(IDC_RESCAN);
    EXPECT_EQ(Text(IDC_DEVICE_TEXT), "No device found.");
    EXPECT_EQ(dialog->List(IDC_MIDI_OUT_LIST)->currentIndex(), -1);
    EXPECT_EQ(dialog->List(IDC_MIDI_IN_LIST)->currentIndex(), -1);
    EXPECT_EQ(dialog->List(IDC_MIDI_OUT_LIST)->count(), 1);
    // One output port left: the port-list rule disables both buttons.
    EXPECT_FALSE(Enabled(IDC_EXECUTE));
    EXPECT_FALSE(Enabled(IDC_VERSION_CHECK));
}

TEST_F(DialogTest, LoneDeviceOutputIsDisabledByThePortListRule) {
    Open({}, /*withMidiThrough=*/false);
    EXPECT_EQ(Text(IDC_DEVICE_TEXT), "Device found. \nReady for update.");
    EXPECT_FALSE(Enabled(IDC_EXECUTE));
    EXPECT_FALSE(Enabled(IDC_VERSION_CHECK));
    EXPECT_TRUE(Enabled(IDC_RESCAN));
}

// The status field says why, where the user looks; the tooltip says what to do.
TEST_F(DialogTest, LoneDeviceOutputSaysWhyItIsNotUsed) {
    Open({}, /*withMidiThrough=*/false);
    EXPECT_EQ(Text(IDC_STATUS_TEXT).toStdString(), access_texts::kLoneOutputShort);
    EXPECT_EQ(dialog->Control(IDC_STATUS_TEXT)->toolTip().toStdString(), access_texts::kLoneOutput);
    Click(IDC_RESCAN);
    EXPECT_EQ(Text(IDC_STATUS_TEXT).toStdString(), access_texts::kLoneOutputShort) << "a rescan still says why";
}

TEST_F(DialogTest, TheMidiAccessHintStaysAfterARescan) {
    system = std::make_unique<SimulatedSystem>(SimConfig{}, "MERQ TRV-62", true);
    dialog = std::make_unique<CK2vUpdatorDlg>(*system, 3);  // copy 3 finds no device here
    dialog->SetMidiProblemCheck([] { return midi::MidiSystemProblem::AccessDenied; });
    dialog->Create();
    EXPECT_EQ(Text(IDC_STATUS_TEXT).toStdString(), access_texts::kMidiAccessDeniedShort);
    Click(IDC_RESCAN);
    EXPECT_EQ(Text(IDC_DEVICE_TEXT), "No device found.");
    EXPECT_EQ(Text(IDC_STATUS_TEXT).toStdString(), access_texts::kMidiAccessDeniedShort);
    EXPECT_EQ(dialog->Control(IDC_STATUS_TEXT)->toolTip().toStdString(), access_texts::kMidiAccessDenied);
}

// The status field holds one line, never scrolled: each text the window puts
// there fits it whole, in the window's own font (the tooltip has the rest).
TEST_F(DialogTest, EachStatusTextFitsTheStatusField) {
    Open();
    auto* field = qobject_cast<QLineEdit*>(dialog->Control(IDC_STATUS_TEXT));
    ASSERT_NE(field, nullptr);
    // The text's room as the field lays it out: its contents less the frame, the
    // text margins and the field's own two pixels each side.
    QStyleOptionFrame option;
    option.initFrom(field);
    option.rect = field->contentsRect();
    option.lineWidth = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field) : 0;
    const QRect contents = field->style()->subElementRect(QStyle::SE_LineEditContents, &option, field);
    const int room = contents.marginsRemoved(field->textMargins()).width() - 2 * 2;
    const QFontMetrics metrics(field->font());
    char transmit[64];
    std::snprintf(transmit, sizeof transmit, LoadResString(IDS_DATA_TRANSMIT), 262144 - 256, 262144);
    for (const char* text : {access_texts::kLoneOutputShort, access_texts::kMidiAccessDeniedShort,
                             access_texts::kSequencerFullShort,
                             LoadResString(IDS_UPDATE_COMPLETED), LoadResString(IDS_ERASING),
                             static_cast<const char*>(transmit), texts::kWaitingForLateAnswer, texts::kStartingOver}) {
        const int width = metrics.horizontalAdvance(QString::fromUtf8(text));
        EXPECT_LE(width, room) << "\"" << text << "\" needs " << width << " px, the field has " << room << " px ("
                               << field->font().family().toStdString() << " " << field->font().pointSize() << " pt)";
    }
}

TEST_F(DialogTest, CaptionAndDeviceNameOfCopyThree) {
    Open({}, true, 3);
    EXPECT_EQ(dialog->windowTitle(), "MERQ TRV-62 System v1.10 Updater (3)");
    EXPECT_EQ(Text(IDC_DEVICE_TEXT), "No device found.") << "copy 3 looks for \"MERQ TRV-62 (3)\"";
}

TEST_F(DialogTest, AboutBoxFromTheContextMenu) {
    Open({}, true, 2);
    QMenu* menu = dialog->SystemMenu();
    ASSERT_NE(menu, nullptr);
    QAction* about = nullptr;
    for (QAction* action : menu->actions()) {
        if (action->text() == "About MERQ TRV-62 Firmware Updater(&A)...") about = action;
    }
    ASSERT_NE(about, nullptr);
    about->trigger();
    ASSERT_EQ(boxes.seen.size(), 1u);
    EXPECT_EQ(boxes.seen[0].caption, "About MERQ TRV-62 Firmware Updater");
    EXPECT_EQ(boxes.seen[0].field, "MERQ TRV-62 System v1.10 Updater");
    // Commands 16 to 31 all open it; others do not.
    dialog->OnSysCommand(31, 0);
    dialog->OnSysCommand(32, 0);
    EXPECT_EQ(boxes.seen.size(), 2u);
}

// A window manager's title bar shows the caption whole: a caption wider than
// the template allows widens the dialog, every position and width alike, so that
// the controls keep their places relative to each other and to the edges.
TEST_F(DialogTest, CaptionsFitTheTitleBar) {
    CAboutDlg about;
    EXPECT_GE(about.width(), platform::TemplateDialog::CaptionWidth(about.windowTitle()));
    for (int instance : {1, 20}) {
        SCOPED_TRACE(instance);
        Open({}, true, instance);
        EXPECT_GE(dialog->width(), platform::TemplateDialog::CaptionWidth(dialog->windowTitle()));
        // Exit ends 7 of the template's 239 units before the right edge.
        const QRect exit = dialog->Button(IDC_EXIT)->geometry();
        EXPECT_NEAR(dialog->width() - 1 - exit.right(), dialog->width() * 7.0 / 239, 2.0);
        EXPECT_LT(dialog->Button(IDC_VERSION_CHECK)->geometry().right(), dialog->Button(IDC_EXECUTE)->x());
    }
}

TEST_F(DialogTest, EnterNeverClosesTheDialog) {
    Open({}, /*withMidiThrough=*/false);  // Execute disabled
    QTest::keyClick(dialog.get(), Qt::Key_Return);
    EXPECT_TRUE(dialog->isVisible());
}

TEST_F(DialogTest, ClosingDuringAWrite) {
    Open();
    Click(IDC_EXECUTE);
    ASSERT_TRUE(WaitUntil([&] { return system->device.LogOf(FrameKind::Write).size() >= 50; }, 30000));
    QElapsedTimer closing;
    closing.start();
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_LT(closing.elapsed(), 2000);
    const size_t frames = system->device.Log().size();
    QTest::qWait(200);
    EXPECT_EQ(system->device.Log().size(), frames) << "nothing more is sent";
    EXPECT_TRUE(system->device.LogOf(FrameKind::End).empty());
    EXPECT_TRUE(boxes.seen.empty());
    dialog.reset();  // no hang, no crash
}

}  // namespace
