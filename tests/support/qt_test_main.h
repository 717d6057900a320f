#pragma once
#include <gtest/gtest.h>

#include <QApplication>

#include "platform/qt/template_dialog.h"
#include "res/dialog_templates.h"

namespace testing_support {

// GoogleTest under a QApplication on the given Qt platform ("offscreen", "xcb"),
// unless the environment already names one; the dialog font is the application's.
inline int RunQtTests(int argc, char** argv, const char* platform, bool overrideEnvironment) {
    if (overrideEnvironment || qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", platform);
    QApplication application(argc, argv);
    QApplication::setFont(platform::TemplateDialog::DialogFont(MainDialogTemplate()));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

}  // namespace testing_support
