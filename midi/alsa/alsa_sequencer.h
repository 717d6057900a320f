#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _snd_seq snd_seq_t;
typedef struct snd_midi_event snd_midi_event_t;

namespace midi {

// A port's address on the sequencer: its client's number and its own.
struct SeqAddress {
    int client = -1;
    int port = -1;
    bool Valid() const { return client >= 0 && port >= 0; }
    bool operator==(const SeqAddress&) const = default;
};

// A port of another client, as the sequencer lists it.
struct SeqPort {
    SeqAddress address;
    std::string clientName;
    std::string portName;
    // The sound card whose client this is (a USB MIDI device's), or -1 for a
    // program's client.
    int card = -1;
    // "CLIENT:PORT C:P": the name the port lists go by (the same as RtMidi's,
    // which the updater's lists used before).
    std::string ListedName() const;
};

// One client of the ALSA sequencer (one open /dev/snd/seq, one of the kernel's
// 64 user clients) with one port of its own for input and one for output. The
// service, a simulated device and a test's peer each hold one.
//
// Threads: ReadEvents belongs to one reader thread; every other call may come
// from any thread and is serialised here. alsa-lib keeps the reader's buffer
// apart from the writer's, and the kernel serialises the rest.
class AlsaSequencer {
public:
    struct PortSpec {
        std::string name;
        // Listed for other programs to connect to (a device's ports). The
        // service's own ports are not: it makes its connections itself, and its
        // ports stay out of every program's lists.
        bool exported = false;
    };
    // Capacity of the kernel's input queue in cells: an event takes one cell
    // and one more per 28 bytes of SysEx, and an event larger than the queue can
    // never reach this client (its sender's write fails).
    static constexpr size_t kDefaultInputCells = 512;

    // Null where the sequencer cannot be opened (no access, or its 64 user
    // clients are all taken).
    static std::unique_ptr<AlsaSequencer> Open(const std::string& clientName, const PortSpec& in,
                                               const PortSpec& out, size_t inputCells = kDefaultInputCells);
    ~AlsaSequencer();
    AlsaSequencer(const AlsaSequencer&) = delete;
    AlsaSequencer& operator=(const AlsaSequencer&) = delete;

    int ClientId() const { return m_clientId; }
    SeqAddress InPort() const { return {m_clientId, m_inPort}; }
    SeqAddress OutPort() const { return {m_clientId, m_outPort}; }

    // Every MIDI port of the other clients that sends (`sending`: a source for
    // an input) or receives, open to subscription, in the sequencer's order
    // (by client number, then port). The system's own client is left out.
    std::vector<SeqPort> Ports(bool sending);
    // The port's name now, or empty when it is gone.
    std::string PortName(SeqAddress address);
    // The name of a client, or empty when it is gone.
    std::string ClientName(int client);
    // The ports subscribed to `port`: with `readers`, those that receive what it
    // sends (its read subscriptions), else those that send to it. In the
    // kernel's order; whoever made the subscription.
    std::vector<SeqAddress> Subscribers(SeqAddress port, bool readers);

    // Subscriptions of this client's ports: `source` to the input port, the
    // output port to `destination`.
    bool ConnectFrom(SeqAddress source);
    bool DisconnectFrom(SeqAddress source);
    bool ConnectTo(SeqAddress destination);
    bool DisconnectTo(SeqAddress destination);
    // Whether the output port's subscription to `destination` still stands: the
    // kernel ends it when that port goes, and never makes it again for a new
    // port that gets the same address.
    bool SubscribedTo(SeqAddress destination);

    // One message from the output port to its subscribers, delivered before
    // this returns (direct, not through a queue). A SysEx goes as one event;
    // another message is encoded as the sequencer's event of its kind. False
    // when the sequencer refused it (a receiver's queue full, say). A message
    // that reached no subscriber is not refused: see SubscribedTo.
    bool Send(const uint8_t* data, size_t size);

    // The reader thread's descriptors (POLLIN).
    std::vector<pollfd> PollDescriptors();
    // Every event that has reached the input port, without waiting: `onEvent`
    // gets its source and its MIDI bytes (a SysEx event's bytes as they came;
    // short messages decoded; events that carry no MIDI message are skipped).
    // False once the sequencer has failed for good.
    template <typename OnEvent>
    bool ReadEvents(OnEvent&& onEvent) {
        for (;;) {
            const int got = NextEvent();
            if (got == 0) return true;
            if (got < 0) return false;
            if (m_eventSize > 0) onEvent(m_eventSource, m_eventData, m_eventSize);
        }
    }

private:
    AlsaSequencer() = default;
    // 1: an event (its bytes in m_event*, none when it carries no message),
    // 0: nothing more now, -1: failed.
    int NextEvent();

    std::mutex m_mutex;  // every call but the reader's
    snd_seq_t* m_seq = nullptr;
    snd_midi_event_t* m_decoder = nullptr;  // reader only
    snd_midi_event_t* m_encoder = nullptr;  // under m_mutex
    int m_clientId = -1;
    int m_inPort = -1;
    int m_outPort = -1;
    // The event last read (reader only).
    SeqAddress m_eventSource;
    const uint8_t* m_eventData = nullptr;
    size_t m_eventSize = 0;
    uint8_t m_short[16] = {};
};

}  // namespace midi
