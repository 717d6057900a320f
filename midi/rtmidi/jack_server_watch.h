#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace midi {

// The name under which this process opens a JACK client: `base` and the process
// id. libjack names a client's notification socket in /dev/shm after the client
// name and the user alone, not the server, so two processes that open clients of
// one name on two servers at the same moment take each other's socket, and one
// open fails (a server renames only clients of its own).
std::string JackClientName(const char* base);

// Notices when the JACK server goes away or stops answering (its process cycle
// no longer runs, say a server stopped with SIGSTOP). Opening or closing a client
// waits for the server, and a send for a cycle to make room: the service makes
// none of these calls then.
class JackServerWatch {
public:
    JackServerWatch();
    ~JackServerWatch();
    JackServerWatch(const JackServerWatch&) = delete;
    JackServerWatch& operator=(const JackServerWatch&) = delete;

    // Keeps libjack from printing to stderr.
    static void SilenceLibraryMessages();

    bool Connected() const { return m_client != nullptr; }
    bool ServerGone() const { return m_gone.load(); }
    // True when the server has stopped: its cycle has stood still for kStallMs
    // and still does not move until kStallGraceMs more have passed, waited here
    // (both counted from when that cycle was first seen). A loaded machine holds
    // the cycle up for a second at times; a stopped server never moves again.
    bool Stopped();
    // Notes the cycle under way, from which Stopped() counts a stall: a wait
    // that polls the server calls it, so that a stop during the wait is counted
    // from within it.
    void NoteCycle() { (void)StillForMs(); }

    // Whether a port of that full name ("client:port") is in the graph: read from
    // shared memory, so it answers at once. A send to a port that has gone
    // would otherwise vanish without a trace.
    bool PortExists(const std::string& name) const;

    // The full names of every MIDI port that sends (`sending`) or receives, in
    // the server's order.
    std::vector<std::string> MidiPorts(bool sending) const;
    // The full name ("client:port") of the port whose own name is `shortName`,
    // or empty. The name must be unique on the server.
    std::string FullPortName(const std::string& shortName) const;
    // Whether the graph that the server runs now connects the two ports. A
    // connection made through the server joins the graph it will switch to, from
    // the start of a later cycle (several cycles later when the previous one has
    // not ended in time, as on a loaded machine): until then what one port
    // sends never reaches the other.
    bool ConnectionRunning(const std::string& portA, const std::string& portB) const;
    // The frame time at which the cycle under way began (0 without a client).
    uint32_t CycleStart() const;
    // Waits in real time, at most `boundMs`, until the server has begun `cycles`
    // process cycles after the one that began at `start` (a CycleStart()).
    // False when the bound passed first or the server went.
    bool WaitForCycles(uint32_t start, int cycles, int64_t boundMs);

    static constexpr int64_t kStallMs = 1000;
    static constexpr int64_t kStallGraceMs = 2000;

private:
    static void OnShutdown(void* self);
    // How long the cycle has stood still since it was first seen (0 once it moves).
    int64_t StillForMs();
    void* m_client = nullptr;
    std::atomic<bool> m_gone{false};
    std::mutex m_cycleMutex;
    uint32_t m_lastCycle = 0;
    std::chrono::steady_clock::time_point m_cycleSeenAt{};
};

}  // namespace midi
