#include "sim/device_runner.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace sim {

DeviceRunner::DeviceRunner(SimDevice& device, std::string dumpPath)
    : m_device(device), m_dumpPath(std::move(dumpPath)) {
    device.SetSender([this](std::vector<uint8_t> bytes, int64_t delayMs) {
        // Called on the runner's own thread, with m_mutex not held.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_outgoing.push_back({Clock::now() + std::chrono::milliseconds(delayMs), std::move(bytes)});
        m_wake.notify_all();
    });
    device.SetVanishHandler([] { std::_Exit(3); });  // unplugged: gone at once
    m_ready.store(true, std::memory_order_release);
}

void DeviceRunner::Receive(std::vector<uint8_t> message) {
    if (!m_ready.load(std::memory_order_acquire) || message.empty()) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_incoming.push_back(std::move(message));
    m_wake.notify_all();
}

void DeviceRunner::Run(const std::atomic<bool>& stop, std::atomic<bool>& violated) {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!stop) {
        if (!m_incoming.empty()) {
            std::vector<uint8_t> message = std::move(m_incoming.front());
            m_incoming.pop_front();
            lock.unlock();
            Time(message);
            m_device.OnHostMessage(message.data(), message.size());
            const std::vector<std::string> violations = m_device.ExchangeViolations();
            for (; m_violationsShown < violations.size(); ++m_violationsShown) {
                std::printf("%sexchange violation: %s\n", m_label.c_str(), violations[m_violationsShown].c_str());
                std::fflush(stdout);
                violated = true;
            }
            if (message.size() == 6 && message[1] == 0x52 && message[4] == 0x04) Dump();
            lock.lock();
            continue;
        }
        auto due = Clock::now() + std::chrono::milliseconds(100);
        for (auto it = m_outgoing.begin(); it != m_outgoing.end(); ++it) {
            if (it->due <= Clock::now()) {
                std::vector<uint8_t> bytes = std::move(it->bytes);
                m_outgoing.erase(it);
                lock.unlock();
                if (m_send) m_send(bytes);  // a device whose answer is lost: the host times out
                lock.lock();
                due = Clock::now();
                break;
            }
            due = std::min(due, it->due);
        }
        if (due > Clock::now()) m_wake.wait_until(lock, due);
    }
}

void DeviceRunner::Time(const std::vector<uint8_t>& message) {
    if (message.size() == 6 && message[0] == 0xF0 && message[1] == 0x7E && message[3] == 0x06 && message[4] == 0x01) {
        // Tests time when an operation starts.
        std::printf("%sidentity request %d\n", m_label.c_str(), ++m_identityRequests);
        std::fflush(stdout);
        return;
    }
    if (message.size() < 6 || message[0] != 0xF0 || message[1] != 0x52) return;
    if (message[4] == 0x01) m_writes = 0;
    if (message[4] == 0x02 && m_writes++ == 0) {
        m_firstWrite = Clock::now();
        // Tests wait for it: the update is under way.
        std::printf("%stransfer: first write frame\n", m_label.c_str());
        std::fflush(stdout);
    }
    if (message[4] == 0x04 && m_writes > 0) {
        const double seconds = std::chrono::duration<double>(Clock::now() - m_firstWrite).count();
        std::printf("%stransfer: %d write frames in %.3f s\n", m_label.c_str(), m_writes, seconds);
        std::fflush(stdout);
    }
}

void DeviceRunner::Dump() {
    if (m_dumpPath.empty()) return;
    const std::vector<uint8_t> main = m_device.ReadFlash(kMainStart, kAreaSize);
    // Written aside, then renamed: a test that sees the file sees all of it.
    const std::string partial = m_dumpPath + ".partial";
    std::ofstream(partial, std::ios::binary)
        .write(reinterpret_cast<const char*>(main.data()), static_cast<std::streamsize>(main.size()));
    std::rename(partial.c_str(), m_dumpPath.c_str());
    std::printf("%supdate ended: MAIN written to %s\n", m_label.c_str(), m_dumpPath.c_str());
    std::fflush(stdout);
}

}  // namespace sim
