#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace midi {

// What a JackClient's process callback reports, on JACK's process thread.
// Plain functions, not virtual ones: the owner may be a class under
// destruction while a callback runs, up to the moment SetEvents(nullptr) returns.
struct JackClientEvents {
    void* user = nullptr;
    // A whole message arrived on the input port (a SysEx joined from its parts).
    void (*input)(void* user, const uint8_t* data, size_t size) = nullptr;
    // Messages handed over with Queue have been written to the output port.
    void (*written)(void* user) = nullptr;
};

// What JackService and its JackWatch ask of a JACK client: JackClient on a
// server (see there for what each call does), a recording stand-in in the
// tests of the service's own logic (the order of a close). Calls that wait on
// the server: Close, Connect*, Disconnect*; the rest read shared memory or the
// client's own state.
class JackClientApi {
public:
    virtual ~JackClientApi() = default;

    virtual void SetEvents(const JackClientEvents* events) = 0;
    virtual void Close() = 0;
    virtual bool Gone() const = 0;
    virtual std::string Name() const = 0;

    virtual std::vector<std::string> Ports(bool sending) const = 0;
    virtual bool PortExists(const std::string& name) const = 0;
    virtual bool ConnectionRunning(bool input, const std::string& remote) const = 0;
    virtual std::vector<std::string> Connections(const std::string& port) const = 0;
    virtual bool ConnectInput(const std::string& source) = 0;
    virtual bool ConnectOutput(const std::string& destination) = 0;
    virtual bool DisconnectInput() = 0;
    virtual bool DisconnectOutput() = 0;

    virtual void ResetInput() = 0;
    virtual bool HasRunSince(uint32_t cycle) const = 0;
    virtual uint32_t CycleStart() const = 0;
    virtual uint32_t BufferFrames() const = 0;
    virtual uint64_t Runs() const = 0;
    virtual int64_t SinceLastRunMs() const = 0;

    virtual bool Queue(const uint8_t* data, size_t size, int64_t roomMs, uint64_t* sequence) = 0;
    virtual void NewGeneration() = 0;
    virtual uint64_t Written() const = 0;
    virtual uint64_t Dropped() const = 0;
    virtual uint32_t WrittenCycle() const = 0;
};

}  // namespace midi
