/*
 * Connects the device runner to a raw MIDI file, with writes made on the runner's thread and reads
 * on a thread started by Open. Bytes read go through a stream parser, which hands whole messages
 * to the runner. When the file reports an error or its end, the reader closes it and tries to open
 * the same path again every 100 ms. The descriptor is replaced under a mutex that a write holds
 * throughout, so it cannot be closed in mid-write.
 */
#include "sim/rawmidi_file.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "sim/midi_stream_parser.h"
#include "platform/clock.h"

namespace sim {

namespace {
// A write that finds no room (the host is not reading) gives up after this long.
constexpr int kWriteBoundMs = 5000;
}  // namespace

RawMidiFile::~RawMidiFile() {
    // The reader must have ended before the descriptor is closed; its polls and sleeps of 100 ms
    // let it notice the flag soon.
    m_stop = true;
    if (m_reader.joinable()) m_reader.join();
    if (m_fd >= 0) close(m_fd);
}

std::string RawMidiFile::Open(const std::string& path, DeviceRunner& runner) {
    m_path = path;
    m_fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (m_fd < 0) return path + ": " + std::strerror(errno);
    // The sender has to be in place before the reader starts, since the first message read may
    // already call for an answer.
    runner.SetSender([this](const std::vector<uint8_t>& bytes) { return Write(bytes); });
    m_reader = std::thread([this, &runner] { ReadLoop(runner); });
    return {};
}

bool RawMidiFile::Write(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(m_fdMutex);
    if (m_fd < 0) return false;  // unplugged
    size_t done = 0;
    const auto until = platform::Clock::RealDeadline(kWriteBoundMs);
    while (done < bytes.size()) {
        const ssize_t n = write(m_fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return false;  // the device is gone
        // The deadline is looked at just when a write made no progress, so a slow host that keeps
        // reading is not cut off.
        if (platform::Clock::Now() >= until) return false;
        pollfd room{m_fd, POLLOUT, 0};
        poll(&room, 1, 100);
    }
    return true;
}

void RawMidiFile::ReadLoop(DeviceRunner& runner) {
    MidiStreamParser parser([&runner](std::vector<uint8_t> message) { runner.Receive(std::move(message)); });
    uint8_t buffer[4096];
    int fd = m_fd;  // only this thread changes m_fd
    while (!m_stop) {
        if (fd < 0) {
            platform::SleepRealMs(100);
            Reopen();
            fd = m_fd;
            continue;
        }
        pollfd input{fd, POLLIN, 0};
        if (poll(&input, 1, 100) <= 0) continue;
        // When data and a hang-up are reported together, the data is read first.
        bool gone = (input.revents & POLLIN) == 0;  // an error or hang-up only
        if (!gone) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n > 0) parser.Feed(buffer, static_cast<size_t>(n));
            gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (gone) {
            // Taken off the bus: this file will give nothing more.
            std::lock_guard<std::mutex> lock(m_fdMutex);
            close(m_fd);
            m_fd = fd = -1;
            // A fresh parser drops a half-received SysEx, which would otherwise swallow the first
            // bytes after the device returns.
            parser = MidiStreamParser([&runner](std::vector<uint8_t> message) { runner.Receive(std::move(message)); });
        }
    }
}

void RawMidiFile::Reopen() {
    const int fd = open(m_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(m_fdMutex);
    m_fd = fd;
}

}  // namespace sim
