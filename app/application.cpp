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

#include <cstdio>
#include <cstring>

#ifndef TRV_PACKAGE_VERSION
#define TRV_PACKAGE_VERSION "1.0.0"
#endif

DI2rUriziruRiz theApp;

namespace {

// --help and --version are answered before the window framework starts: they
// need no display (Qt ends a program that finds none).
bool AnsweredWithoutWindow(int argc, char** argv, int* status) {
    if (argc != 2) return false;
    const char* slash = std::strrchr(argv[0], '/');
    const char* program = slash != nullptr ? slash + 1 : argv[0];
    if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0) {
        std::printf("%s %s (%s firmware updater, the window)\n", program, TRV_PACKAGE_VERSION, versioninfo::kProductName);
    } else if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        std::printf("usage: %s [--help | --version]\n"
                    "\n"
                    "Opens the window of the %s firmware updater: it finds the device by the\n"
                    "names of its MIDI ports, checks its identity, and with Execute erases MAIN\n"
                    "and writes the firmware built into the program; Version Check shows the\n"
                    "versions of BOOT, SUB and MAIN. Up to 20 copies run side by side, one per\n"
                    "device: copy 1 looks for \"MERQ TRV-62\", copy N for \"MERQ TRV-62 (N)\".\n"
                    "It takes no other options; trv-update(1) is the command line.\n",
                    program, versioninfo::kProductName);
    } else {
        return false;
    }
    *status = 0;
    return true;
}

}  // namespace

int DI2rUriziruRiz::Run(int argc, char** argv, ServiceFactory makeService, MidiProblemCheck midiProblem) {
    if (int status = 0; AnsweredWithoutWindow(argc, argv, &status)) return status;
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
