#pragma once
#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/qt/template_dialog.h"

namespace testing_support {

// Runs the event loop until `done` holds or `ms` pass. The loop runs without
// pauses, so a worker's blocking calls into the dialog are served at once.
inline bool WaitUntil(const std::function<bool()>& done, int ms) {
    if (done()) return true;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(1);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    poll.start();
    loop.exec();
    return done();
}

// Answers every modal box as a user would, pressing its OK button, and keeps
// what each one said.
class BoxAnswerer {
public:
    struct Seen {
        std::string caption;
        std::string text;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        std::string field;  // an About box's name field
    };

    BoxAnswerer() {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { Answer(); });
        m_timer.start();
    }
    std::vector<Seen> seen;
    // Each box is answered once it has been open this long, as a user reads it.
    void HoldEachBoxFor(std::chrono::milliseconds hold) { m_hold = hold; }

private:
    void Answer() {
        QWidget* modal = QApplication::activeModalWidget();
        // A box may reuse the address of one answered before: mark the widget itself.
        if (modal == nullptr || modal->property("answered").toBool()) return;
        if (m_hold.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (modal != m_held) {
                m_held = modal;
                m_heldSince = now;
            }
            if (now - m_heldSince < m_hold) return;
            m_held = nullptr;
        }
        modal->setProperty("answered", true);
        if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            seen.push_back({box->windowTitle().toStdString(), box->text().toStdString(), box->icon(), {}});
            box->button(QMessageBox::Ok)->click();
        } else if (auto* dialog = qobject_cast<platform::TemplateDialog*>(modal)) {
            Seen s{dialog->windowTitle().toStdString(), {}, QMessageBox::NoIcon, {}};
            if (auto* edit = dialog->findChild<QLineEdit*>()) s.field = edit->text().toStdString();
            seen.push_back(s);
            dialog->accept();
        }
    }
    QTimer m_timer;
    std::chrono::milliseconds m_hold{0};
    QWidget* m_held = nullptr;
    std::chrono::steady_clock::time_point m_heldSince{};
};

}  // namespace testing_support
