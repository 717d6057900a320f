#pragma once
#include <atomic>

namespace midi {

// Notices when the JACK server goes away. RtMidi's JACK clients outlive a dying
// server and a send into one would wait for ever for room in its buffer, so the
// service stops sending once the server is gone.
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

private:
    static void OnShutdown(void* self);
    void* m_client = nullptr;
    std::atomic<bool> m_gone{false};
};

}  // namespace midi
