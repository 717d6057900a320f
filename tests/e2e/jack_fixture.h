#pragma once
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <memory>
#include <vector>

#include "tests/support/jack_server.h"
#include "tests/support/qt_helpers.h"

namespace testing_support {

// Starts a process that ends with the test, also when the test crashes: the
// child gets SIGTERM when its parent goes. setpriv sets that up in the child and
// then becomes the program (same PID); no code of ours runs between fork and exec,
// where ThreadSanitizer would lose track of this process's threads.
inline void StartEndingWithParent(QProcess& process, const QString& program, const QStringList& args) {
    process.start("setpriv", QStringList{"--pdeathsig", "TERM", "--", program} + args);
}

// A simulated device in a process of its own: on JACK, on the ALSA sequencer
// (`api` "alsa"), or with no API where `args` name its raw MIDI file. It judges
// every host frame against its exchange: a line "exchange violation" in its
// output, or its exit status 4, fails the test that ran it.
class SimDeviceProcess {
public:
    SimDeviceProcess(const QString& program, QStringList args, const QString& api = "jack") {
        if (!api.isEmpty()) args << "--api" << api;
        m_program = program;
        m_args = args;
    }
    bool Start() {
        StartEndingWithParent(m_process, m_program, m_args);
        if (!m_process.waitForStarted(5000)) return false;
        return WaitUntil([&] { return m_output.contains("ready") || m_process.state() == QProcess::NotRunning; },
                         30000,
                         [&] { ReadOutput(10); }) &&
               m_output.contains("ready");
    }
    // True once the process has printed `text` (within `ms`).
    bool WaitForOutput(const QByteArray& text, int ms) {
        return WaitUntil([&] { return m_output.contains(text); }, ms, [&] { ReadOutput(10); });
    }
    // What it has printed so far.
    QByteArray Output() {
        ReadOutput(1);
        return m_output;
    }
    void Kill() {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // SIGTERM; true when the process has ended within `ms`.
    bool Terminate(int ms) {
        m_process.terminate();
        return m_process.waitForFinished(ms);
    }
    // Asks every one to end, then waits for them: each takes a moment to close its ports.
    static void StopAll(std::vector<std::unique_ptr<SimDeviceProcess>>& devices) {
        for (auto& device : devices) device->m_process.terminate();
        devices.clear();
    }
    ~SimDeviceProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) Kill();
        }
        m_output += m_process.readAllStandardOutput();
        const bool violated = m_output.contains("exchange violation") ||
                              (m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 4);
        EXPECT_FALSE(violated) << "the device was sent frames outside its exchange:\n"
                               << m_output.right(2000).toStdString();
    }

private:
    // QProcess reads the pipe only while it waits (or in an event loop).
    void ReadOutput(int waitMs) {
        m_process.waitForReadyRead(waitMs);
        m_output += m_process.readAllStandardOutput();
    }
    static bool WaitUntil(const std::function<bool()>& done, int ms, const std::function<void()>& poll) {
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < ms) {
            poll();
            if (done()) return true;
            QThread::msleep(10);
        }
        return false;
    }
    QString m_program;
    QStringList m_args;
    QProcess m_process;
    QByteArray m_output;
};

// Return to a copy's window until its device has an identity request more: with
// no window manager a keystroke can reach a window before it has the focus and be
// lost. A press that took starts the operation at once; 10 s is far beyond that,
// and a press during the operation finds Execute disabled.
inline bool PressReturnUntilAsked(const QString& window, SimDeviceProcess& device) {
    const qsizetype before = device.Output().count("identity request");
    for (int attempt = 0; attempt < 3; ++attempt) {
        QProcess::execute("xdotool", {"windowfocus", "--sync", window, "key", "Return"});
        if (WaitUntil([&] { return device.Output().count("identity request") > before; }, 10000)) return true;
    }
    return false;
}

}  // namespace testing_support
