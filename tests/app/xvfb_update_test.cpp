// A whole update in a real window on a real X server (Xvfb), started by a real
// key press that xdotool sends through the server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <string>

#include <QApplication>
#include <QImage>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

#include "app/main_dialog.h"
#include "platform/qt/template_dialog.h"
#include "res/resource_ids.h"
#include "sim/simulated_system.h"
#include "tests/support/qt_helpers.h"
#include "tests/support/qt_test_main.h"

using testing_support::BoxAnswerer;
using testing_support::WaitUntil;

namespace {

// A real key press, sent through the X server to the window that has the focus.
bool PressKey(QWidget& window, const char* key) {
    QProcess xdotool;
    xdotool.start("xdotool", {"windowfocus", "--sync", QString::number(window.winId()), "key", key});
    return WaitUntil([&] { return xdotool.state() == QProcess::NotRunning; }, 10000) && xdotool.exitCode() == 0;
}

bool Shown(CK2vUpdatorDlg& dialog) {
    return WaitUntil([&] { return dialog.isVisible() && dialog.windowHandle()->isExposed(); }, 10000);
}

size_t Writes(const sim::SimulatedSystem& system) {
    return system.device.LogOf(sim::FrameKind::Erase).size() + system.device.LogOf(sim::FrameKind::Write).size() +
           system.device.LogOf(sim::FrameKind::Begin).size();
}

// The device judged every frame the window sent against its exchange.
void ExpectOnlyTheExchange(const sim::SimulatedSystem& system) {
    for (const std::string& violation : system.device.ExchangeViolations())
        ADD_FAILURE() << "exchange violation: " << violation;
}

// A simulated device and the real window on the X server, the focus on `control`.
struct WindowWithFocusOn {
    explicit WindowWithFocusOn(int control) : dialog(system, 1) {
        dialog.Create();
        shown = Shown(dialog);
        dialog.Control(control)->setFocus();
    }
    ~WindowWithFocusOn() { ExpectOnlyTheExchange(system); }
    sim::SimulatedSystem system;
    CK2vUpdatorDlg dialog;
    bool shown = false;
};

// Return presses the push button that has the focus; only where no push button
// has it does it press the default button, "Execute".
TEST(RealWindow, ReturnPressesTheFocusedButton) {
    {
        SCOPED_TRACE("Rescan Device: a rescan, nothing sent");
        WindowWithFocusOn w(IDC_RESCAN);
        ASSERT_TRUE(w.shown);
        auto& system = w.system;
        auto& dialog = w.dialog;
        BoxAnswerer boxes;
        ASSERT_TRUE(PressKey(dialog, "Return"));
        WaitUntil([] { return false; }, 500);
        EXPECT_TRUE(system.device.Log().empty()) << "an update or check started";
        EXPECT_TRUE(boxes.seen.empty());
        system.Unplug();  // a second rescan shows it
        ASSERT_TRUE(PressKey(dialog, "Return"));
        EXPECT_TRUE(WaitUntil([&] { return dialog.ControlText(IDC_DEVICE_TEXT).startsWith("No device found."); }, 5000))
            << dialog.ControlText(IDC_DEVICE_TEXT).toStdString();
        EXPECT_TRUE(system.device.Log().empty()) << "nothing reached the device";
        EXPECT_TRUE(dialog.isVisible());
    }
    {
        SCOPED_TRACE("Version Check: the report, no erase or write");
        WindowWithFocusOn w(IDC_VERSION_CHECK);
        ASSERT_TRUE(w.shown);
        auto& system = w.system;
        auto& dialog = w.dialog;
        BoxAnswerer boxes;
        ASSERT_TRUE(PressKey(dialog, "Return"));
        ASSERT_TRUE(WaitUntil([&] { return !boxes.seen.empty() && !dialog.Core().Busy(); }, 20000));
        EXPECT_EQ(boxes.seen[0].caption, "Version Information");
        EXPECT_EQ(system.device.LogOf(sim::FrameKind::Read).size(), 3u);
        EXPECT_EQ(Writes(system), 0u);
    }
    {
        SCOPED_TRACE("the device field keeps Return");
        WindowWithFocusOn w(IDC_DEVICE_TEXT);
        ASSERT_TRUE(w.shown);
        auto& system = w.system;
        auto& dialog = w.dialog;
        ASSERT_TRUE(PressKey(dialog, "Return"));
        WaitUntil([] { return false; }, 300);
        EXPECT_TRUE(system.device.Log().empty());
    }
    for (int field : {IDC_STATUS_TEXT, IDC_STEP_TEXT}) {
        SCOPED_TRACE("a field that does not keep Return hands it to the default button: Execute");
        WindowWithFocusOn w(field);
        ASSERT_TRUE(w.shown);
        auto& dialog = w.dialog;
        ASSERT_EQ(dialog.focusWidget(), dialog.Control(field));
        ASSERT_TRUE(PressKey(dialog, "Return"));
        EXPECT_TRUE(WaitUntil([&] { return dialog.Core().Busy(); }, 5000)) << "Return in field " << field;
        WaitUntil([&] { return !dialog.Core().Busy(); }, 60000);
    }
    {
        SCOPED_TRACE("Execute, then Return again while it runs: the update goes on, the window stays");
        WindowWithFocusOn w(IDC_EXECUTE);
        ASSERT_TRUE(w.shown);
        auto& system = w.system;
        auto& dialog = w.dialog;
        ASSERT_TRUE(PressKey(dialog, "Return"));
        ASSERT_TRUE(WaitUntil([&] { return dialog.Core().Busy(); }, 5000));
        EXPECT_FALSE(dialog.Button(IDC_EXIT)->hasFocus()) << "the focus must not pass to Exit";
        ASSERT_TRUE(PressKey(dialog, "Return"));
        ASSERT_TRUE(WaitUntil([&] { return dialog.ControlText(IDC_STATUS_TEXT) == "Version update completed."; }, 60000));
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(system.device.LogOf(sim::FrameKind::End).size(), 1u);
    }
    {
        SCOPED_TRACE("Exit: the window closes");
        WindowWithFocusOn w(IDC_EXIT);
        ASSERT_TRUE(w.shown);
        auto& system = w.system;
        auto& dialog = w.dialog;
        ASSERT_TRUE(PressKey(dialog, "Return"));
        EXPECT_TRUE(WaitUntil([&] { return !dialog.isVisible(); }, 5000));
        EXPECT_TRUE(system.device.Log().empty());
    }
}

// The template's styles as drawn: "Execute" is the dialog's default button;
// "Rescan Device" has the default-button look and a static edge; the About box
// keeps OK as its default.
TEST(RealWindow, ButtonStylesOfTheTemplate) {
    sim::SimulatedSystem system;
    CK2vUpdatorDlg dialog(system, 1);
    dialog.Create();
    ASSERT_TRUE(Shown(dialog));
    EXPECT_TRUE(dialog.Button(IDC_EXECUTE)->isDefault());
    EXPECT_FALSE(dialog.Button(IDC_RESCAN)->isDefault());
    EXPECT_TRUE(dialog.Button(IDC_RESCAN)->property("defaultLook").toBool());
    EXPECT_TRUE(dialog.Button(IDC_RESCAN)->property("staticEdge").toBool());
    EXPECT_FALSE(dialog.Button(IDC_EXIT)->property("defaultLook").toBool());
}

// Pixels of what a control shows now in (nearly) the highlight colour.
int HighlightPixels(QWidget& control) {
    const QImage image = control.grab().toImage();
    const QColor highlight = control.palette().color(QPalette::Highlight);
    int count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - highlight.red()) <= 24 && std::abs(c.green() - highlight.green()) <= 24 &&
                std::abs(c.blue() - highlight.blue()) <= 24) {
                ++count;
            }
        }
    }
    return count;
}

// Tab walks the controls in the template's order, real key presses through the
// X server. The control that has the focus shows a frame in the highlight
// colour; no other button or field shows that colour ("Rescan Device", with
// its default look and static edge, included).
TEST(RealWindow, TabWalksTheTemplateOrderAndOnlyTheFocusShows) {
    sim::SimulatedSystem system;
    CK2vUpdatorDlg dialog(system, 1);
    dialog.Create();
    ASSERT_TRUE(Shown(dialog));
    const int controls[] = {IDC_EXECUTE,   IDC_EXIT,          IDC_STATUS_TEXT, IDC_RESCAN,
                            IDC_STEP_TEXT, IDC_VERSION_CHECK, IDC_DEVICE_TEXT};
    const int order[] = {IDC_EXECUTE,   IDC_EXIT,          IDC_STATUS_TEXT, IDC_RESCAN,
                         IDC_STEP_TEXT, IDC_VERSION_CHECK, IDC_DEVICE_TEXT, IDC_EXECUTE};
    for (size_t i = 0; i < std::size(order); ++i) {
        // The window opens with the focus on its first control.
        ASSERT_TRUE(PressKey(dialog, i == 0 ? "shift" : "Tab"));
        QWidget* focused = dialog.Control(order[i]);
        ASSERT_TRUE(WaitUntil([&] { return focused->hasFocus(); }, 5000))
            << "stop " << i << ": " << (dialog.focusWidget() ? dialog.focusWidget()->metaObject()->className() : "none");
        for (int id : controls) {
            QWidget& control = *dialog.Control(id);
            const int lit = HighlightPixels(control);
            if (&control == focused) {
                // A frame all round: at least one pixel for every pixel of two sides.
                EXPECT_GE(lit, control.width() + control.height()) << "stop " << i << ", control " << id;
            } else {
                EXPECT_EQ(lit, 0) << "stop " << i << ": control " << id << " looks focused";
            }
        }
    }
}

TEST(RealWindow, EnterOnExecuteRunsAWholeUpdate) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    sim::SimulatedSystem system;
    CK2vUpdatorDlg dialog(system, 1);
    dialog.Create();
    ASSERT_TRUE(WaitUntil([&] { return dialog.isVisible() && dialog.windowHandle()->isExposed(); }, 10000));

    // Focus the window and press Enter: the focus starts on "Execute".
    ASSERT_TRUE(PressKey(dialog, "Return"));

    ASSERT_TRUE(WaitUntil([&] { return dialog.ControlText(IDC_STATUS_TEXT) == "Version update completed."; }, 60000));
    ASSERT_TRUE(WaitUntil([&] { return !dialog.Core().Busy(); }, 5000));
    EXPECT_EQ(dialog.ControlText(IDC_STEP_TEXT), "2/2");
    EXPECT_EQ(system.device.LogOf(sim::FrameKind::Write).size(), 1024u);
    EXPECT_EQ(system.device.LogOf(sim::FrameKind::End).size(), 1u);
    ExpectOnlyTheExchange(system);

    // What the user sees, kept beside the test for a look.
    const QString shot = QString::fromLocal8Bit(qgetenv("TRV_SCREENSHOT"));
    if (!shot.isEmpty()) dialog.screen()->grabWindow(0).save(shot);
}

}  // namespace

int main(int argc, char** argv) { return testing_support::RunQtTests(argc, argv, "xcb", true); }
