// A whole update in a real window on a real X server (Xvfb), started by a real
// key press that xdotool sends through the server.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QWindow>

#include "app/main_dialog.h"
#include "platform/qt/template_dialog.h"
#include "res/resource_ids.h"
#include "sim/simulated_system.h"
#include "tests/support/qt_helpers.h"
#include "tests/support/qt_test_main.h"

using testing_support::WaitUntil;

namespace {

TEST(RealWindow, EnterOnExecuteRunsAWholeUpdate) {
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    sim::SimulatedSystem system;
    CK2vUpdatorDlg dialog(system, 1);
    dialog.Create();
    ASSERT_TRUE(WaitUntil([&] { return dialog.isVisible() && dialog.windowHandle()->isExposed(); }, 10000));

    // Focus the window and press Enter: the default button is "Execute".
    QProcess xdotool;
    xdotool.start("xdotool", {"windowfocus", "--sync", QString::number(dialog.winId()), "key", "Return"});
    ASSERT_TRUE(WaitUntil([&] { return xdotool.state() == QProcess::NotRunning; }, 10000));
    EXPECT_EQ(xdotool.exitCode(), 0) << xdotool.readAllStandardError().toStdString();

    ASSERT_TRUE(WaitUntil([&] { return dialog.ControlText(IDC_STATUS_TEXT) == "Version update completed."; }, 60000));
    ASSERT_TRUE(WaitUntil([&] { return !dialog.Core().Busy(); }, 5000));
    EXPECT_EQ(dialog.ControlText(IDC_STEP_TEXT), "2/2");
    EXPECT_EQ(system.device.LogOf(sim::FrameKind::Write).size(), 1024u);
    EXPECT_EQ(system.device.LogOf(sim::FrameKind::End).size(), 1u);

    // What the user sees, kept beside the test for a look.
    const QString shot = QString::fromLocal8Bit(qgetenv("TRV_SCREENSHOT"));
    if (!shot.isEmpty()) dialog.screen()->grabWindow(0).save(shot);
}

}  // namespace

int main(int argc, char** argv) { return testing_support::RunQtTests(argc, argv, "xcb", true); }
