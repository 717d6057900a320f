#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "midi/alsa/sequencer_client.h"

typedef struct _snd_seq snd_seq_t;
typedef struct snd_midi_event snd_midi_event_t;

namespace midi {

// One client of the ALSA sequencer (one open /dev/snd/seq, one of the kernel's
// 64 user clients) with one port of its own for input and one for output. The
// service, a simulated device and a test's peer each hold one.
//
// Threads: alsa-lib keeps the reader's buffer apart from the writer's; every
// call but the reader's is serialised here, and the kernel serialises the rest.
class AlsaSequencer : public SequencerClient {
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
    // clients are all taken); `openResult` (may be null) gets what
    // snd_seq_open answered: 0, or a negative errno (see AccessFromOpenResult).
    static std::unique_ptr<AlsaSequencer> Open(const std::string& clientName, const PortSpec& in,
                                               const PortSpec& out, size_t inputCells = kDefaultInputCells,
                                               int* openResult = nullptr);
    ~AlsaSequencer() override;
    AlsaSequencer(const AlsaSequencer&) = delete;
    AlsaSequencer& operator=(const AlsaSequencer&) = delete;

    int ClientId() const override { return m_clientId; }
    SeqAddress InPort() const { return {m_clientId, m_inPort}; }
    SeqAddress OutPort() const { return {m_clientId, m_outPort}; }

    std::vector<SeqPort> Ports(bool sending) override;
    // The port's name now, or empty when it is gone.
    std::string PortName(SeqAddress address);
    std::string ClientName(int client) override;
    std::vector<SeqAddress> Subscribers(SeqAddress port, bool readers) override;

    bool ConnectFrom(SeqAddress source) override;
    bool DisconnectFrom(SeqAddress source) override;
    bool ConnectTo(SeqAddress destination) override;
    bool DisconnectTo(SeqAddress destination) override;
    bool SubscribedTo(SeqAddress destination) override;

    // Direct, not through a queue: a SysEx goes as one event; another message
    // is encoded as the sequencer's event of its kind.
    bool Send(const uint8_t* data, size_t size) override;

    std::vector<pollfd> PollDescriptors() override;
    // A SysEx event's bytes as they came; short messages decoded; events that
    // carry no MIDI message are skipped.
    bool ReadEvents(const Reader& reader) override;

private:
    AlsaSequencer() = default;
    enum class Next { Event, None, Lost, Failed };
    // An event (its bytes in m_event*, none when it carries no message), none
    // more now, the queue ran over, or failed for good.
    Next NextEvent();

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
    int m_readError = 0;  // what the failed read said (reader only)
};

}  // namespace midi
