#pragma once
#include <signal.h>
#include <sys/prctl.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QStringList>
#include <QThread>
#include <memory>
#include <vector>

#include "tests/support/qt_helpers.h"

namespace testing_support {

// A process the test starts ends with the test, also when the test crashes: the
// child gets `signal` when its parent goes.
inline void EndWithParent(QProcess& process, int signal = SIGTERM) {
    process.setChildProcessModifier([signal] { ::prctl(PR_SET_PDEATHSIG, signal); });
}

// A JACK server of the test's own: the dummy backend in synchronous mode
// (without -S it loses and duplicates MIDI events), under a name no one else
// uses. JACK_DEFAULT_SERVER points this process and every process it starts at
// it; the server is stopped by its PID, and only its own files are removed.
//
// The name is fixed per test entry (TRV_JACK_SERVER, with a suffix 1 or 2 should
// the first be in use): JACK keeps a table of at most 8 server names in shared
// memory and reclaims the entry of a server that died without unregistering
// (a test kills one on purpose) only when a server of the same name starts
// again. Names unique to each run would fill that table for good.
class JackServer {
public:
    bool Start() {
        const QByteArray base = qgetenv("TRV_JACK_SERVER").isEmpty() ? QByteArray("trv-e2e") : qgetenv("TRV_JACK_SERVER");
        for (int suffix = 1; suffix <= 2; ++suffix) {
            m_name = QString("%1-%2").arg(QString::fromUtf8(base)).arg(suffix);
            if (StartNamed()) return true;
            Stop();
        }
        return false;
    }
    const QString& Name() const { return m_name; }
    // Ends the server at once (SIGKILL), as a crash would.
    void Kill() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    // SIGSTOP and SIGCONT: a server that stops answering, and comes back.
    void Pause(bool paused) {
        if (m_process.state() != QProcess::NotRunning) ::kill(static_cast<pid_t>(m_process.processId()), paused ? SIGSTOP : SIGCONT);
    }
    ~JackServer() { Stop(); }

private:
    bool StartNamed() {
        qputenv("JACK_DEFAULT_SERVER", m_name.toUtf8());
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        EndWithParent(m_process);
        m_process.start("jackd", {"-n", m_name, "-S", "-s", "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "64"});
        if (!m_process.waitForStarted(5000)) return false;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 10000 && m_process.state() == QProcess::Running) {
            QProcess lsp;
            lsp.start("jack_lsp", {});
            if (lsp.waitForFinished(5000) && lsp.exitStatus() == QProcess::NormalExit && lsp.exitCode() == 0)
                return true;
            QThread::msleep(50);
        }
        return false;
    }
    // A clean stop unregisters the server's name; a kill is the last resort.
    void Stop() {
        if (m_process.state() != QProcess::NotRunning) {
            Pause(false);
            m_process.terminate();
            if (!m_process.waitForFinished(15000)) Kill();
        }
        RemoveOwnFiles();
    }

    // What a server killed mid-run leaves in /dev/shm under its name.
    void RemoveOwnFiles() const {
        if (m_name.isEmpty()) return;
        const QString mark = "_" + m_name + "_";
        for (const QString& entry : QDir("/dev/shm").entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
            if (entry.contains(mark)) QFile::remove("/dev/shm/" + entry);
        }
    }

    QString m_name;
    QProcess m_process;
};

// A simulated device in a process of its own, on JACK.
class SimDeviceProcess {
public:
    SimDeviceProcess(const QString& program, QStringList args) {
        args << "--api" << "jack";
        m_process.setProgram(program);
        m_process.setArguments(args);
        EndWithParent(m_process);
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
