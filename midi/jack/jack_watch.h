#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>

namespace midi {

class JackClientApi;

// Notices when the JACK server stops answering (its process cycle no longer
// runs, say a server stopped with SIGSTOP) or has gone. Reads the client's
// shared memory only, so it answers even when the server does not.
//
// A stall is timed from when the client's process callback last ran (it runs
// every cycle of a server that runs), so that one that began while nobody
// looked (a window left idle) is known at the first look; before the first
// run, from when this watch first looked.
class JackWatch {
public:
    explicit JackWatch(const JackClientApi& client) : m_client(client) {}

    bool ServerGone() const;
    // Before a request that waits on the server (a connection made or undone, a
    // client deactivated or closed): waits until the cycle moves, which it does
    // within a period on a server that runs, or until it has stood still for
    // `boundMs` (kHoldMs before an open, which a hold should not fail;
    // kStallMs + kStallGraceMs before a close, which may leave its connection
    // to the next open). False then, or when the server has gone. (A cycle that
    // moves does not prove that requests are answered: they are bounded too,
    // RunBounded.)
    bool CycleMoves(int64_t boundMs);
    // For a send, which does not wait on the server: true when the cycle has
    // stood still for kStallMs and does not move within the rest of
    // kStallMs + kStallGraceMs either (waited here). A loaded machine holds the
    // cycle up for a second at times; a stopped server never moves again.
    bool Stopped();
    // Notes the cycle under way (a wait that polls the server calls it, so that
    // a stall during the wait is counted from within it before the first run).
    void NoteCycle() { (void)StillForMs(); }

    // The frame time at which the cycle under way began.
    uint32_t CycleStart() const;
    // Waits in real time, at most `boundMs`, until the server has begun `cycles`
    // process cycles after the one that began at `start` (a CycleStart()).
    // False when the bound passed first or the server went.
    bool WaitForCycles(uint32_t start, int cycles, int64_t boundMs);

    static constexpr int64_t kStallMs = 1000;
    static constexpr int64_t kStallGraceMs = 2000;
    // The longest a server that runs holds its cycle on purpose: removing a
    // client that died, it waits ten client time-outs for a graph that cannot
    // end, then two more (6 s at the default of 500 ms; measured: 5.0 s of
    // standstill after a connected client's SIGKILL). Requests made meanwhile
    // are answered after it. A send does not wait so long (kStallMs +
    // kStallGraceMs): an operation then fails with its time-out message.
    static constexpr int64_t kHoldMs = 7000;

private:
    // How long the client's process callback has not run.
    int64_t StillForMs();

    const JackClientApi& m_client;
    std::mutex m_runsMutex;
    uint64_t m_lastRuns = 0;
    std::chrono::steady_clock::time_point m_runsSeenAt{};
};

}  // namespace midi
