#include "app/application.h"

#include "platform/exit_watchdog.h"

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

#include "app/access_texts.h"
#include "app/main_dialog.h"
#include "platform/qt/app_icon.h"
#include "platform/qt/message_box.h"
#include "platform/qt/show_now.h"
#include "platform/qt/template_dialog.h"
#include "res/dialog_templates.h"
#include "res/strings.h"
#include "res/version_info.h"

DI2rUriziruRiz theApp;

int DI2rUriziruRiz::Run(int argc, char** argv, ServiceFactory makeService, MidiProblemCheck midiProblem) {
    m_makeService = std::move(makeService);
    m_midiProblem = std::move(midiProblem);
    QApplication application(argc, argv);
    // The executable's own name, as the window system shows it on the refusal box.
    QApplication::setApplicationName(QFileInfo(QString::fromLocal8Bit(argv[0])).completeBaseName());
    QApplication::setApplicationVersion(QString::fromUtf8(versioninfo::kProductVersion));
    QApplication::setFont(platform::TemplateDialog::DialogFont(MainDialogTemplate()));
    QApplication::setWindowIcon(platform::AppIcon());
    InitInstance();
    return 0;
}

bool DI2rUriziruRiz::InitInstance() {
    m_instance = ReserveInstanceNumber(m_hMutex);
    if (m_instance == kNoLockFolder) {
        // Not "too many copies": no number could be taken at all.
        platform::ShowMessageBox(nullptr, QString::fromUtf8(access_texts::kNoLockFolder), QStringLiteral("Error"),
                                 platform::MessageIcon::Error);
        return false;
    }
    if (m_instance == 0) {
        platform::ShowMessageBox(nullptr, QString::fromStdString(FormatText(texts::kTooManyInstancesFormat, kMaxInstances)),
                                 QApplication::applicationName(), platform::MessageIcon::Warning);
        return false;
    }
    std::unique_ptr<midi::MidiService> service = m_makeService();
    {
        CK2vUpdatorDlg dialog(*service, m_instance);
        if (m_midiProblem) dialog.SetMidiProblemCheck(m_midiProblem);
        if (m_outcomeReport) {
            dialog.SetOutcomeHook(
                [&dialog, report = m_outcomeReport](const OperationEvents::Outcome& outcome, int messageId) {
                    // Once the step that ended the operation is over and the
                    // window shows its end state.
                    QTimer::singleShot(0, &dialog, [&dialog, report, outcome, messageId] {
                        platform::ShowNow(dialog);
                        report(outcome, messageId);
                    });
                });
        }
        // Closing ends the program within a few seconds, even when the MIDI
        // server no longer answers a library's close.
        dialog.SetClosingHook([] { platform::EndProcessWithin(kTeardownLimitMs); });
        dialog.DoModal();
    }
    // The lock stays held until the process ends.
    return false;
}
