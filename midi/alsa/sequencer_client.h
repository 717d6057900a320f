#pragma once
#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

// What AlsaService asks of its one sequencer client, with one port of its own
// for input and one for output: AlsaSequencer on the kernel's sequencer, a
// recording stand-in in the tests of the service's own logic (the order of a
// close, a message joined across a lost queue, another updater on a device).
//
// Threads: ReadEvents belongs to one reader thread; every other call may come
// from any thread.
class SequencerClient {
public:
    virtual ~SequencerClient() = default;

    virtual int ClientId() const = 0;
    // Every MIDI port of the other clients that sends (`sending`: a source for
    // an input) or receives, open to subscription, in the sequencer's order
    // (by client number, then port). The system's own client is left out.
    virtual std::vector<SeqPort> Ports(bool sending) = 0;
    // The name of a client, or empty when it is gone.
    virtual std::string ClientName(int client) = 0;
    // The ports subscribed to `port`: with `readers`, those that receive what it
    // sends (its read subscriptions), else those that send to it. In the
    // kernel's order; whoever made the subscription (this client's own too).
    virtual std::vector<SeqAddress> Subscribers(SeqAddress port, bool readers) = 0;

    // Subscriptions of this client's ports: `source` to the input port, the
    // output port to `destination`.
    virtual bool ConnectFrom(SeqAddress source) = 0;
    virtual bool DisconnectFrom(SeqAddress source) = 0;
    virtual bool ConnectTo(SeqAddress destination) = 0;
    virtual bool DisconnectTo(SeqAddress destination) = 0;
    // Whether the output port's subscription to `destination` still stands: the
    // kernel ends it when that port goes, and never makes it again for a new
    // port that gets the same address.
    virtual bool SubscribedTo(SeqAddress destination) = 0;

    // One message from the output port to its subscribers, delivered before
    // this returns. False when the sequencer refused it (a receiver's queue
    // full, say). A message that reached no subscriber is not refused: see
    // SubscribedTo.
    virtual bool Send(const uint8_t* data, size_t size) = 0;

    // The reader thread's descriptors (POLLIN).
    virtual std::vector<pollfd> PollDescriptors() = 0;
    // What the reader is handed: each event's source and MIDI bytes (valid
    // during the call), and the places where the kernel's input queue ran over.
    struct Reader {
        std::function<void(SeqAddress source, const uint8_t* data, size_t size)> event;
        // The queue ran over: the kernel dropped all it held, so a message in
        // parts lost the rest of what had come; what comes next begins anew.
        std::function<void()> lost;
        // The sequencer failed for good (a read error other than "nothing
        // more now" or a queue run over): its negative error code.
        std::function<void(int error)> failed;
    };
    // Every event that has reached the input port, without waiting. False once
    // the sequencer has failed for good (after `failed`).
    virtual bool ReadEvents(const Reader& reader) = 0;
};

}  // namespace midi
