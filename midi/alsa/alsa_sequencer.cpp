/*
 * Wraps one ALSA sequencer client: it lists other clients' ports, manages subscriptions to its own
 * two ports, and moves MIDI bytes in and out. Open must succeed before anything else can be
 * called, as it sets up the handle, ports and coders the methods share. Sending goes from bytes to
 * one event delivered to the output port's subscribers; reading drains the kernel's queue through
 * NextEvent and hands each message to the caller's Reader. Calls take the mutex except on the
 * reading path, which keeps its own decoder and event fields and so must stay on one thread at a
 * time.
 */
#include "midi/alsa/alsa_sequencer.h"

#include <alsa/asoundlib.h>

#include <cerrno>

namespace midi {

namespace {

// alsa-lib prints its complaints (a sequencer with no free client, ...) to
// stderr; the layer reports by result codes only.
void Quiet(const char*, int, const char*, int, const char*, ...) {}

// A port needs only one of these type bits to be listed by Ports.
constexpr unsigned kMidiTypes =
    SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_SYNTH | SND_SEQ_PORT_TYPE_APPLICATION;

// Capabilities are named from the other side: our input is a port that others write to, hence
// CAP_WRITE. The SUBS bit is what lets other programs make the subscription themselves. Returns
// the port number, or a negative error.
int CreatePort(snd_seq_t* seq, const AlsaSequencer::PortSpec& spec, bool input) {
    unsigned caps = input ? SND_SEQ_PORT_CAP_WRITE : SND_SEQ_PORT_CAP_READ;
    if (spec.exported) caps |= input ? SND_SEQ_PORT_CAP_SUBS_WRITE : SND_SEQ_PORT_CAP_SUBS_READ;
    return snd_seq_create_simple_port(seq, spec.name.c_str(), caps,
                                      SND_SEQ_PORT_TYPE_MIDI_GENERIC | SND_SEQ_PORT_TYPE_APPLICATION);
}

void FillSubscription(snd_seq_port_subscribe_t* sub, SeqAddress sender, SeqAddress dest) {
    snd_seq_addr_t from{static_cast<unsigned char>(sender.client), static_cast<unsigned char>(sender.port)};
    snd_seq_addr_t to{static_cast<unsigned char>(dest.client), static_cast<unsigned char>(dest.port)};
    snd_seq_port_subscribe_set_sender(sub, &from);
    snd_seq_port_subscribe_set_dest(sub, &to);
}

}  // namespace

// For client "Synth", port "MIDI 1" at 24:0 this gives "Synth:MIDI 1 24:0". AlsaClaimKey and
// NumberIdenticalClients take this shape apart again, so the address must stay last, after a
// space.
std::string SeqPort::ListedName() const {
    return clientName + ":" + portName + " " + std::to_string(address.client) + ":" + std::to_string(address.port);
}

std::unique_ptr<AlsaSequencer> AlsaSequencer::Open(const std::string& clientName, const PortSpec& in,
                                                   const PortSpec& out, size_t inputCells, int* openResult) {
    // The handler is global to alsa-lib, so this silences its messages for the whole process.
    snd_lib_error_set_handler(&Quiet);
    // Owned from the start, so each early return below lets the destructor release whatever has
    // been set up by then.
    std::unique_ptr<AlsaSequencer> seq(new AlsaSequencer);
    const int opened = snd_seq_open(&seq->m_seq, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    // Reports the open alone: when a later step fails, the caller gets null together with a result
    // of 0.
    if (openResult != nullptr) *openResult = opened < 0 ? opened : 0;
    if (opened < 0) {
        seq->m_seq = nullptr;
        return nullptr;
    }
    snd_seq_t* s = seq->m_seq;
    seq->m_clientId = snd_seq_client_id(s);
    if (seq->m_clientId < 0 || snd_seq_set_client_name(s, clientName.c_str()) < 0) return nullptr;
    // The kernel's queue for what arrives, and a read buffer that holds its
    // largest event whole: an event larger than the buffer would stay at the
    // head of the queue for good, unread, with everything behind it.
    if (snd_seq_set_client_pool_input(s, inputCells) < 0) return nullptr;
    // With 512 input cells this gives room for 513 event structures.
    if (snd_seq_set_input_buffer_size(s, (inputCells + 1) * sizeof(snd_seq_event_t)) < 0) return nullptr;
    seq->m_inPort = CreatePort(s, in, true);
    seq->m_outPort = CreatePort(s, out, false);
    if (seq->m_inPort < 0 || seq->m_outPort < 0) return nullptr;
    // The coders handle short messages only; SysEx passes by both of them, so 16 bytes are enough
    // here and in m_short.
    if (snd_midi_event_new(16, &seq->m_decoder) < 0 || snd_midi_event_new(16, &seq->m_encoder) < 0) return nullptr;
    snd_midi_event_no_status(seq->m_decoder, 1);  // every message with its status byte
    return seq;
}

AlsaSequencer::~AlsaSequencer() {
    // The ports and their subscriptions go with the client.
    if (m_seq != nullptr) snd_seq_close(m_seq);
    if (m_decoder != nullptr) snd_midi_event_free(m_decoder);
    if (m_encoder != nullptr) snd_midi_event_free(m_encoder);
}

std::vector<SeqPort> AlsaSequencer::Ports(bool sending) {
    // A port that sends is one we can read from. Both bits are required below, since a port
    // without the SUBS bit does not accept subscriptions from outside.
    const unsigned wanted = sending ? SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ
                                    : SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_SUBS_WRITE;
    std::vector<SeqPort> ports;
    std::lock_guard<std::mutex> lock(m_mutex);
    snd_seq_client_info_t* client = nullptr;
    snd_seq_port_info_t* port = nullptr;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // The query moves on to the next higher number, so -1 makes the walk begin at client 0; the
    // port walk below starts the same way for each client.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(m_seq, client) >= 0) {
        const int number = snd_seq_client_info_get_client(client);
        // Our own ports are left out so that the service is never offered a connection to itself.
        if (number == SND_SEQ_CLIENT_SYSTEM || number == m_clientId) continue;
        snd_seq_port_info_set_client(port, number);
        snd_seq_port_info_set_port(port, -1);
        while (snd_seq_query_next_port(m_seq, port) >= 0) {
            if ((snd_seq_port_info_get_type(port) & kMidiTypes) == 0) continue;
            if ((snd_seq_port_info_get_capability(port) & wanted) != wanted) continue;
            ports.push_back(SeqPort{{number, snd_seq_port_info_get_port(port)},
                                    snd_seq_client_info_get_name(client),
                                    snd_seq_port_info_get_name(port),
                                    snd_seq_client_info_get_card(client)});
        }
    }
    return ports;
}

std::string AlsaSequencer::PortName(SeqAddress address) {
    std::lock_guard<std::mutex> lock(m_mutex);
    snd_seq_port_info_t* port = nullptr;
    snd_seq_port_info_alloca(&port);
    // The lookup fails when the client or port has gone, which the caller sees as an empty name.
    if (snd_seq_get_any_port_info(m_seq, address.client, address.port, port) < 0) return {};
    return snd_seq_port_info_get_name(port);
}

std::string AlsaSequencer::ClientName(int number) {
    std::lock_guard<std::mutex> lock(m_mutex);
    snd_seq_client_info_t* client = nullptr;
    snd_seq_client_info_alloca(&client);
    if (snd_seq_get_any_client_info(m_seq, number, client) < 0) return {};
    return snd_seq_client_info_get_name(client);
}

std::vector<SeqAddress> AlsaSequencer::Subscribers(SeqAddress port, bool readers) {
    std::vector<SeqAddress> found;
    std::lock_guard<std::mutex> lock(m_mutex);
    snd_seq_query_subscribe_t* query = nullptr;
    snd_seq_query_subscribe_alloca(&query);
    const snd_seq_addr_t root{static_cast<unsigned char>(port.client), static_cast<unsigned char>(port.port)};
    snd_seq_query_subscribe_set_root(query, &root);
    // READ lists the ports that receive from this one, WRITE those that send to it.
    snd_seq_query_subscribe_set_type(query, readers ? SND_SEQ_QUERY_SUBS_READ : SND_SEQ_QUERY_SUBS_WRITE);
    // The kernel counts the list anew at each index; one that shrinks meanwhile
    // ends the walk early, which only misses subscriptions that have gone.
    for (int index = 0;; ++index) {
        snd_seq_query_subscribe_set_index(query, index);
        if (snd_seq_query_port_subscribers(m_seq, query) < 0) break;
        const snd_seq_addr_t* other = snd_seq_query_subscribe_get_addr(query);
        found.push_back({other->client, other->port});
        // With two subscriptions, index 1 gives 2 >= 2 and ends the walk without a further query
        // that would fail.
        if (index + 1 >= snd_seq_query_subscribe_get_num_subs(query)) break;
    }
    return found;
}

bool AlsaSequencer::ConnectFrom(SeqAddress source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Any error counts as false, including the one the kernel gives when this subscription already
    // exists.
    return snd_seq_connect_from(m_seq, m_inPort, source.client, source.port) == 0;
}

bool AlsaSequencer::DisconnectFrom(SeqAddress source) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return snd_seq_disconnect_from(m_seq, m_inPort, source.client, source.port) == 0;
}

bool AlsaSequencer::ConnectTo(SeqAddress destination) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return snd_seq_connect_to(m_seq, m_outPort, destination.client, destination.port) == 0;
}

bool AlsaSequencer::DisconnectTo(SeqAddress destination) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return snd_seq_disconnect_to(m_seq, m_outPort, destination.client, destination.port) == 0;
}

bool AlsaSequencer::SubscribedTo(SeqAddress destination) {
    std::lock_guard<std::mutex> lock(m_mutex);
    snd_seq_port_subscribe_t* sub = nullptr;
    snd_seq_port_subscribe_alloca(&sub);
    FillSubscription(sub, OutPort(), destination);
    return snd_seq_get_port_subscription(m_seq, sub) == 0;
}

bool AlsaSequencer::Send(const uint8_t* data, size_t size) {
    // The first byte is read below to choose the kind of event, so there must be one.
    if (size == 0) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    snd_seq_event_t ev;
    snd_seq_ev_clear(&ev);
    if (data[0] == 0xF0) {
        // The event only points at the caller's bytes, which therefore have to stay valid until
        // the output call below has returned. The cast is there because the API takes a non-const
        // pointer; sending does not write through it.
        snd_seq_ev_set_sysex(&ev, static_cast<unsigned>(size), const_cast<uint8_t*>(data));
    } else {
        // Drops running status and any partial message left by an earlier call, which would
        // otherwise be joined to these bytes.
        snd_midi_event_reset_encode(m_encoder);
        const long used = snd_midi_event_encode(m_encoder, data, static_cast<long>(size), &ev);
        // An incomplete message, such as 0x90 0x3C without its velocity, is consumed but yields no
        // event, so the type has to be checked as well as the count.
        if (used <= 0 || ev.type == SND_SEQ_EVENT_NONE) return false;
    }
    snd_seq_ev_set_source(&ev, m_outPort);
    // Addresses the event to whoever is subscribed to the output port, so ConnectTo decides who
    // receives it.
    snd_seq_ev_set_subs(&ev);
    // Delivered within the write, to every subscriber, or refused there and
    // then: no queue holds it, so nothing is lost later without a word.
    snd_seq_ev_set_direct(&ev);
    return snd_seq_event_output_direct(m_seq, &ev) >= 0;
}

std::vector<pollfd> AlsaSequencer::PollDescriptors() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<pollfd> fds(static_cast<size_t>(snd_seq_poll_descriptors_count(m_seq, POLLIN)));
    const int n = snd_seq_poll_descriptors(m_seq, fds.data(), static_cast<unsigned>(fds.size()), POLLIN);
    // Shrinks the list to the descriptors actually filled in; on an error it becomes empty.
    fds.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return fds;
}

// Reads until the queue is empty and then returns true; false means that reading has failed for
// good. This relies on the non-blocking open, without which the last read would wait for another
// event instead of returning.
bool AlsaSequencer::ReadEvents(const Reader& reader) {
    for (;;) {
        switch (NextEvent()) {
            case Next::None: return true;
            case Next::Failed:
                if (reader.failed) reader.failed(m_readError);
                return false;
            case Next::Lost:
                if (reader.lost) reader.lost();
                break;
            case Next::Event:
                // Size 0 marks an event without a message for us. The bytes are valid only during
                // the callback, because the next read may overwrite them.
                if (m_eventSize > 0 && reader.event) reader.event(m_eventSource, m_eventData, m_eventSize);
                break;
        }
    }
}

AlsaSequencer::Next AlsaSequencer::NextEvent() {
    // Cleared first, so that the paths below which return Event without setting any data are
    // skipped by ReadEvents.
    m_eventSize = 0;
    snd_seq_event_t* ev = nullptr;
    const int got = snd_seq_event_input(m_seq, &ev);
    if (got == -EAGAIN) return Next::None;
    // The kernel's queue ran over: it has dropped all it held (what came
    // meanwhile is lost, as on a full port queue); reading goes on.
    if (got == -ENOSPC) return Next::Lost;
    // An event was cut: it is behind us, reading goes on.
    if (got == -EINVAL) return Next::Event;
    if (got < 0 || ev == nullptr) {
        // A read that reports no error but gives no event still needs a negative code to pass on.
        m_readError = got < 0 ? got : -EIO;
        return Next::Failed;
    }
    if (ev->dest.port != m_inPort) return Next::Event;
    m_eventSource = {ev->source.client, ev->source.port};
    if (ev->type == SND_SEQ_EVENT_SYSEX) {
        // Points into alsa-lib's read buffer; nothing is copied.
        m_eventData = static_cast<const uint8_t*>(ev->data.ext.ptr);
        m_eventSize = ev->data.ext.len;
        return Next::Event;
    }
    snd_midi_event_reset_decode(m_decoder);
    const long n = snd_midi_event_decode(m_decoder, m_short, sizeof m_short, ev);
    // Events with no MIDI form, such as a subscription notice, decode to an error and leave the
    // size at 0.
    if (n > 0) {
        m_eventData = m_short;
        m_eventSize = static_cast<size_t>(n);
    }
    return Next::Event;
}

}  // namespace midi
