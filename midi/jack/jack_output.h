#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <jack/ringbuffer.h>

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;

namespace midi {

// A JACK client of its own with one MIDI output port, registered once before the
// client is activated and never unregistered: libjack walks a client's list of
// ports on its notification thread (at every change of the graph, anywhere on
// the server) without a lock, so a port unregistered on a live client can crash
// the process. Closing deactivates the client (its process callback has ended
// when that returns) and closes it, which stops the notification thread first;
// the ring buffer that the callback empties is freed only after that.
// An output can be disconnected and connected again, to the same port or
// another: the service keeps closed ones to open again, so that an open costs
// the server no new client.
class JackOutput {
public:
    // Null when the server refuses the client or the port.
    static std::unique_ptr<JackOutput> Open(const std::string& clientName, const std::string& portName);
    ~JackOutput();
    JackOutput(const JackOutput&) = delete;
    JackOutput& operator=(const JackOutput&) = delete;

    // "client:port", as the server names it.
    std::string FullName() const;
    // The port's own name, without the client's.
    const std::string& PortName() const { return m_portName; }
    bool Connect(const std::string& destination);
    // Drops every connection of the port, also those another program made.
    bool DisconnectAll();
    // Hands the message to the next process cycle, which writes it to the port.
    // False when the message can never fit, or no cycle has made room for it
    // within `roomMs` of real time.
    bool Send(const uint8_t* data, size_t size, int64_t roomMs);
    // Whether a message handed over has not yet been written to the port by a
    // process cycle of this client.
    bool Pending() const;

    static constexpr size_t kRingBytes = 65536;

private:
    JackOutput() = default;
    static int Process(uint32_t frames, void* self);

    jack_client_t* m_client = nullptr;
    jack_port_t* m_port = nullptr;
    jack_ringbuffer_t* m_ring = nullptr;
    std::string m_portName;
};

}  // namespace midi
