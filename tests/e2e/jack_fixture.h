#pragma once
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <memory>
#include <vector>

#include "tests/support/qt_helpers.h"

namespace testing_support {

// A JACK server of its own for each test: the dummy backend in synchronous mode
// (without -S it loses and duplicates MIDI events), started fresh and stopped by
// its process, with the shared-memory files of any dead server cleared first.
class JackServer {
public:
    bool Start() {
        QProcess::execute("pkill", {"-x", "jackd"});
        for (const QString& entry : QDir("/dev/shm").entryList({"jack*"}, QDir::AllEntries | QDir::NoDotAndDotDot)) {
            QFileInfo info("/dev/shm/" + entry);
            if (info.isDir()) {
                QDir(info.filePath()).removeRecursively();
            } else {
                QFile::remove(info.filePath());
            }
        }
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start("jackd", {"-S", "-s", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "64"});
        if (!m_process.waitForStarted(5000)) return false;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000) {
            QProcess lsp;
            lsp.start("jack_lsp", {});
            if (lsp.waitForFinished(5000) && lsp.exitStatus() == QProcess::NormalExit && lsp.exitCode() == 0)
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    void Kill() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    ~JackServer() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(5000)) Kill();
        }
    }

private:
    QProcess m_process;
};

// A simulated device in a process of its own, on JACK.
class SimDeviceProcess {
public:
    SimDeviceProcess(const QString& program, QStringList args) {
        args << "--api" << "jack";
        m_process.setProgram(program);
        m_process.setArguments(args);
    }
    bool Start() {
        m_process.start();
        if (!m_process.waitForStarted(5000)) return false;
        return WaitUntil([&] { return m_output.contains("ready") || m_process.state() == QProcess::NotRunning; },
                         30000,
                         [&] {
                             m_process.waitForReadyRead(10);
                             m_output += m_process.readAllStandardOutput();
                         }) &&
               m_output.contains("ready");
    }
    void Kill() {
        m_process.kill();
        m_process.waitForFinished(5000);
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
    }

private:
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
    QProcess m_process;
    QByteArray m_output;
};

}  // namespace testing_support
