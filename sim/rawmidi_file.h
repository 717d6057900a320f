#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "sim/device_runner.h"

namespace sim {

// The device on a raw MIDI file: the device end of a USB MIDI gadget
// (/dev/snd/midiCnDm of the "f_midi" card), where the bytes the host sends come
// out and the bytes written go to the host. A reader thread cuts the stream
// into messages for the runner. When the gadget is taken off the bus its file
// goes; the device waits for it to come back (plugged in again) and goes on.
class RawMidiFile {
public:
    RawMidiFile() = default;
    ~RawMidiFile();
    RawMidiFile(const RawMidiFile&) = delete;
    RawMidiFile& operator=(const RawMidiFile&) = delete;

    // Empty on success, else the reason.
    std::string Open(const std::string& path, DeviceRunner& runner);

private:
    bool Write(const std::vector<uint8_t>& bytes);
    void ReadLoop(DeviceRunner& runner);
    void Reopen();

    std::string m_path;
    std::mutex m_fdMutex;  // m_fd, and a write in progress
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_reader;
};

}  // namespace sim
