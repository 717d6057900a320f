#pragma once
#include <dirent.h>
#include <stdlib.h>

#include <cstdio>
#include <string>

#include "tests/support/child_process.h"

namespace testing_support {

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
    // `periodFrames` at 48 kHz: 64 (1.3 ms) unless a test needs longer cycles.
    explicit JackServer(int periodFrames = 64) : m_periodFrames(periodFrames) {}
    bool Start() {
        const char* configured = getenv("TRV_JACK_SERVER");
        const std::string base = configured != nullptr && *configured != '\0' ? configured : "trv-e2e";
        for (int suffix = 1; suffix <= 2; ++suffix) {
            m_name = base + "-" + std::to_string(suffix);
            if (StartNamed()) return true;
            Stop();
        }
        return false;
    }
    const std::string& Name() const { return m_name; }
    // Ends the server at once (SIGKILL), as a crash would.
    void Kill() {
        m_process.Signal(SIGKILL);
        m_process.WaitFinished(5000);
    }
    // SIGSTOP and SIGCONT: a server that stops answering, and comes back.
    void Pause(bool paused) { m_process.Signal(paused ? SIGSTOP : SIGCONT); }
    ~JackServer() { Stop(); }

private:
    bool StartNamed() {
        setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
        // The server's output goes with the test's, so that a failing test shows
        // what the server said (an xrun, a client that did not answer in time).
        // It then holds CTest's pipe: should the test crash, the server must go at
        // once, also when paused (SIGTERM would wait for a SIGCONT) or wedged, or
        // CTest waits for the pipe until the test's time-out.
        const bool quiet = false;
        if (!m_process.Start({"jackd", "-n", m_name, "-S", "-s", "--no-realtime", "-d", "dummy", "-r", "48000", "-p",
                              std::to_string(m_periodFrames)},
                             quiet, SIGKILL)) {
            return false;
        }
        for (int waited = 0; waited < 10000 && m_process.Running(); waited += 50) {
            ChildProcess lsp;
            if (lsp.Start({"jack_lsp"}) && lsp.Wait(5000) == 0) return true;
            platform::SleepRealMs(50);
        }
        return false;
    }
    // A clean stop unregisters the server's name; a kill is the last resort.
    void Stop() {
        m_process.Stop(15000);
        RemoveOwnFiles();
    }

    // What a server killed mid-run leaves in /dev/shm under its name.
    void RemoveOwnFiles() const {
        if (m_name.empty()) return;
        const std::string mark = "_" + m_name + "_";
        DIR* dir = opendir("/dev/shm");
        if (dir == nullptr) return;
        while (const dirent* entry = readdir(dir)) {
            const std::string file = entry->d_name;
            if (file.find(mark) != std::string::npos) std::remove(("/dev/shm/" + file).c_str());
        }
        closedir(dir);
    }

    int m_periodFrames;
    std::string m_name;
    ChildProcess m_process;
};

}  // namespace testing_support
