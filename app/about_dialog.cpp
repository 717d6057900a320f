#include "app/about_dialog.h"

#include "res/resource_ids.h"
#include "res/strings.h"

CAboutDlg::CAboutDlg(QWidget* parent) : TemplateDialog(AboutDialogTemplate(), parent) {}

bool CAboutDlg::OnInitDialog() {
    // The instance number is never added here.
    SetControlText(IDC_ABOUT_NAME, QString::fromUtf8(texts::kInstanceName));
    return true;
}
