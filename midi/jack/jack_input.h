#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace midi {

// A JACK client of its own with one MIDI input port; the same lifetime rules as
// JackOutput (the port is never unregistered on a live client). Each complete
// message (a system-exclusive message split over several events is joined) goes
// to the callback on JACK's process thread; timing clock, time code and active
// sensing are left out.
class JackInput {
public:
    using Callback = void (*)(const uint8_t* data, size_t size, void* user);

    // Null when the server refuses the client or the port.
    static std::unique_ptr<JackInput> Open(const std::string& clientName, const std::string& portName,
                                           Callback callback, void* user);
    ~JackInput();  // no callback runs once it has returned
    JackInput(const JackInput&) = delete;
    JackInput& operator=(const JackInput&) = delete;

    std::string FullName() const;
    bool Connect(const std::string& source);
    // Whether the port's process callback has run in the cycle that began at
    // frame `cycle` (jack_last_frame_time) or in a later one. A new client sits
    // out the first cycle it is called for: until then it reads nothing.
    bool HasRunSince(uint32_t cycle) const;

    // The longest system-exclusive message taken; a longer one is dropped.
    static constexpr size_t kMaxSysExBytes = 65536;

private:
    JackInput() = default;
    static int Process(uint32_t frames, void* self);

    jack_client_t* m_client = nullptr;
    jack_port_t* m_port = nullptr;
    Callback m_callback = nullptr;
    void* m_user = nullptr;
    std::vector<uint8_t> m_sysEx;  // a system-exclusive message under way (process thread only)
    std::vector<uint8_t> m_event;  // the event being read, copied out of the port's buffer
    bool m_inSysEx = false;
    std::atomic<bool> m_ran{false};
    std::atomic<uint32_t> m_lastCycle{0};  // the frame at which its last cycle began
};

}  // namespace midi
