#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace sim {

// Takes what the host sends off the transport's thread and carries it out, and
// sends the device's answers when they are due, on one thread of its own (the
// one that calls Run).
class DeviceRunner {
public:
    // Sends one message on the transport; false when it could not.
    using Sender = std::function<bool(const std::vector<uint8_t>& bytes)>;

    DeviceRunner(SimDevice& device, std::string dumpPath);
    // Set before the transport delivers anything.
    void SetSender(Sender sender) { m_send = std::move(sender); }
    // Begins each line the runner prints ("device 3: "), where one program runs several.
    void SetLabel(std::string label) { m_label = std::move(label); }

    // On the transport's thread. The runner reaches that thread through a MIDI
    // server's or the kernel's wake-ups, which ThreadSanitizer cannot see: the
    // acquire here pairs with the release at the end of the constructor.
    void Receive(std::vector<uint8_t> message);

    // Until `stop` is set (by a signal handler: the flags are lock-free). Each
    // host frame outside the exchange is printed as a line "exchange violation:
    // ..." at once, and sets `violated`.
    void Run(const std::atomic<bool>& stop, std::atomic<bool>& violated);

private:
    using Clock = std::chrono::steady_clock;
    struct Outgoing {
        Clock::time_point due;
        std::vector<uint8_t> bytes;
    };
    // How long the block transfer took, from the first write frame to the end frame.
    void Time(const std::vector<uint8_t>& message);
    void Dump();

    SimDevice& m_device;
    Sender m_send;
    const std::string m_dumpPath;
    std::string m_label;
    Clock::time_point m_firstWrite;
    int m_writes = 0;
    int m_identityRequests = 0;
    size_t m_violationsShown = 0;
    std::atomic<bool> m_ready{false};
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::vector<uint8_t>> m_incoming;
    std::deque<Outgoing> m_outgoing;
};

}  // namespace sim
