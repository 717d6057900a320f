#pragma once
#include "platform/qt/template_dialog.h"

// The About box, from template 100.
class CAboutDlg : public platform::TemplateDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);

protected:
    bool OnInitDialog() override;
};
