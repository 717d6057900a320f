#pragma once
#include <mutex>
#include <string>

namespace midi {

// Whether a sequencer port the service sends to is still there. RtMidi's ALSA
// output sends to its subscribers, and a subscriber that has gone (a USB device
// unplugged, a program ended) takes the subscription with it: the send then
// reaches no one and still succeeds.
class AlsaPortCheck {
public:
    AlsaPortCheck();
    ~AlsaPortCheck();
    AlsaPortCheck(const AlsaPortCheck&) = delete;
    AlsaPortCheck& operator=(const AlsaPortCheck&) = delete;

    // `name` as RtMidi lists it ("CLIENT:PORT C:P"): true while port C:P exists
    // and still carries that port name (a new client may take the number).
    // True also where it cannot tell (a name of another shape, no sequencer).
    bool Present(const std::string& name);

private:
    std::mutex m_mutex;
    void* m_seq = nullptr;
};

}  // namespace midi
