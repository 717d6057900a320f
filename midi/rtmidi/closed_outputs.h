#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <mutex>
#include <vector>

class RtMidiOut;

namespace midi {

// RtMidi 5.0's JACK output frees its ring buffer before it closes its JACK
// client, while JACK's process thread may still be reading that buffer, so
// deleting an open RtMidiOut can crash the program. An output is therefore
// closed first (from then on its process callback returns at once) and deleted
// only when a callback that began before the close has long ended; until then it
// can be opened again, which also spares the server a new client per open. It
// keeps the name of its own port: RtMidi's JACK output registers its port once,
// and a later open under another name still has the first.
class ClosedOutputs {
public:
    static constexpr int64_t kJackGraceMs = 1000;

    // `graceMs`: how long after its close an output may be deleted (0 where the
    // backend has no such thread, as with ALSA).
    explicit ClosedOutputs(int64_t graceMs);
    ~ClosedOutputs();  // waits out what is left of each one's grace, then deletes
    ClosedOutputs(const ClosedOutputs&) = delete;
    ClosedOutputs& operator=(const ClosedOutputs&) = delete;

    // Closes the output's port now and keeps the object.
    void Retire(std::unique_ptr<RtMidiOut> out, std::string portName = {});
    // An output closed before, to open again, or null; `portName` receives the
    // name its own port has.
    std::unique_ptr<RtMidiOut> Reuse(std::string* portName);
    // Gives every kept output up without deleting it (its client's close would
    // wait on a server that no longer answers).
    void Abandon();

private:
    struct Closed {
        std::unique_ptr<RtMidiOut> out;
        std::string portName;
        std::chrono::steady_clock::time_point at;
    };
    const int64_t m_graceMs;
    std::mutex m_mutex;
    std::vector<Closed> m_closed;
};

}  // namespace midi
