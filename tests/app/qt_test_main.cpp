// GoogleTest with a QApplication; offscreen unless a platform is chosen.
#include <gtest/gtest.h>

#include <QApplication>

#include "platform/qt/template_dialog.h"
#include "res/dialog_templates.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    QApplication::setFont(platform::TemplateDialog::DialogFont(MainDialogTemplate()));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
