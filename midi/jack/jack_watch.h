#pragma once
#include <chrono>
#include <cstdint>
#include <mutex>

namespace midi {

class JackClient;

// Notices when the JACK server stops answering (its process cycle no longer
// runs, say a server stopped with SIGSTOP) or has gone. Opening or closing a
// connection waits for the server, and a send for a cycle to take it: the
// service makes none of these requests then. Reads the client's shared memory
// only, so it answers even when the server does not.
class JackWatch {
public:
    explicit JackWatch(const JackClient& client) : m_client(client) {}

    bool ServerGone() const;
    // True when the server has stopped: its cycle has stood still for kStallMs
    // and still does not move until kStallGraceMs more have passed, waited here
    // (both counted from when that cycle was first seen). A loaded machine holds
    // the cycle up for a second at times; a stopped server never moves again.
    bool Stopped();
    // A server that is there but no longer answers: what would wait on it must
    // be given up (midi/teardown.h).
    bool Unresponsive() { return !ServerGone() && Stopped(); }
    // Notes the cycle under way, from which Stopped() counts a stall: a wait
    // that polls the server calls it, so that a stop during the wait is counted
    // from within it.
    void NoteCycle() { (void)StillForMs(); }

    // The frame time at which the cycle under way began.
    uint32_t CycleStart() const;
    // Waits in real time, at most `boundMs`, until the server has begun `cycles`
    // process cycles after the one that began at `start` (a CycleStart()).
    // False when the bound passed first or the server went.
    bool WaitForCycles(uint32_t start, int cycles, int64_t boundMs);

    static constexpr int64_t kStallMs = 1000;
    static constexpr int64_t kStallGraceMs = 2000;

private:
    // How long the cycle has stood still since it was first seen (0 once it moves).
    int64_t StillForMs();

    const JackClient& m_client;
    std::mutex m_cycleMutex;
    uint32_t m_lastCycle = 0;
    std::chrono::steady_clock::time_point m_cycleSeenAt{};
};

}  // namespace midi
