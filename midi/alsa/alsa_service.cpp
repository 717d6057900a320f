#include "midi/alsa/alsa_service.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "midi/alsa/alsa_card_place.h"
#include "midi/alsa/alsa_names.h"

namespace midi {

namespace {
// The reader's longest wait: it ends within this of a close of the service
// even should the wake-up be lost.
constexpr int kPollMs = 200;
}  // namespace

AlsaService::AlsaService() {
    int opened = 0;
    m_seq = AlsaSequencer::Open(kClientName, {"in", false}, {"out", false}, AlsaSequencer::kDefaultInputCells, &opened);
    // A sequencer that opened but refused a later step (a port) is no use either.
    m_access = m_seq ? SequencerAccess::Open : opened < 0 ? AccessFromOpenResult(opened) : SequencerAccess::Absent;
    Start();
}

AlsaService::AlsaService(std::unique_ptr<SequencerClient> client) : m_seq(std::move(client)) {
    m_access = m_seq ? SequencerAccess::Open : SequencerAccess::Absent;
    Start();
}

void AlsaService::Start() {
    if (m_seq) {
        m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        m_reader = std::thread([this] { InputLoop(); });
    }
    StartService();
}

AlsaService::~AlsaService() {
    // Teardown (midi/teardown.h): every handle closed, then the reader is told
    // to stop and joined, then the client closes.
    Shutdown();
    m_quit.store(true);
    if (m_wakeFd >= 0) {
        const uint64_t one = 1;
        (void)!write(m_wakeFd, &one, sizeof one);
    }
    if (m_reader.joinable()) m_reader.join();
    if (m_wakeFd >= 0) close(m_wakeFd);
    m_seq.reset();
}

// ---------------------------------------------------------------- port lists

std::vector<AlsaService::Listed> AlsaService::List(Direction direction) {
    std::vector<Listed> listed;
    if (!m_seq) return listed;
    const std::vector<SeqPort> ports = m_seq->Ports(direction == Direction::In);
    std::vector<std::string> names;
    names.reserve(ports.size());
    for (const SeqPort& port : ports) names.push_back(port.ListedName());
    // Identical devices on the sequencer are told apart as the desktop platform does.
    names = NumberIdenticalClients(names);
    for (size_t i = 0; i < ports.size(); ++i) listed.push_back({names[i], ports[i].address, ports[i].card});
    return listed;
}

unsigned AlsaService::CountPorts(Direction direction) {
    std::vector<Listed> listed = List(direction);
    std::lock_guard<std::mutex> lock(m_listMutex);
    std::vector<Listed>& kept = direction == Direction::In ? m_inList : m_outList;
    kept = std::move(listed);
    return static_cast<unsigned>(kept.size());
}

MidiResult AlsaService::PortName(Direction direction, unsigned index, std::string* name) {
    std::lock_guard<std::mutex> lock(m_listMutex);
    const std::vector<Listed>& kept = direction == Direction::In ? m_inList : m_outList;
    if (index >= kept.size()) return MMSYSERR_BADDEVICEID;
    *name = kept[index].name;
    return MMSYSERR_NOERROR;
}

bool AlsaService::PlaceOf(Direction direction, unsigned index, PortPlace* place) {
    Listed port;
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        const std::vector<Listed>& kept = direction == Direction::In ? m_inList : m_outList;
        if (index >= kept.size()) return false;
        port = kept[index];
    }
    // A USB device's card knows its socket; a program's client has only its number.
    const std::string usb = UsbPathOfCard(port.card);
    place->unit = !usb.empty() ? "usb:" + usb : "seq:" + std::to_string(port.address.client);
    place->address = std::to_string(port.address.client) + ":" + std::to_string(port.address.port);
    place->heldByUpdater = m_seq && OtherUpdaterOn(port.address, direction == Direction::In);
    return true;
}

bool AlsaService::OtherUpdaterOn(SeqAddress port, bool readers) {
    for (const SeqAddress& other : m_seq->Subscribers(port, readers)) {
        if (other.client != m_seq->ClientId() && m_seq->ClientName(other.client) == kClientName) return true;
    }
    return false;
}

bool AlsaService::Find(Direction direction, unsigned index, Listed* found) {
    {
        std::lock_guard<std::mutex> lock(m_listMutex);
        const std::vector<Listed>& kept = direction == Direction::In ? m_inList : m_outList;
        if (index >= kept.size()) return false;
        *found = kept[index];
    }
    // By its name again: identical devices are numbered by client number, which
    // changes as devices come and go.
    const std::vector<Listed> now = List(direction);
    return std::any_of(now.begin(), now.end(), [&](const Listed& port) {
        return port.name == found->name && port.address == found->address;
    });
}

// ---------------------------------------------------------------- input

MidiResult AlsaService::OpenInput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) {
    if (!m_seq || m_readFailure.load() != 0) return MMSYSERR_ERROR;
    Listed port;
    if (!Find(Direction::In, index, &port)) return MMSYSERR_BADDEVICEID;
    auto in = std::make_unique<InLink>();
    in->source = port.address;
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        if (m_inHandle != 0) return MMSYSERR_ALLOCATED;  // the one input port is in use
        m_inHandle = handle;
        m_joiner.Reset();
    }
    const auto undo = [this] {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_inHandle = 0;
    };
    if (!m_seq->ConnectFrom(port.address)) {
        undo();
        return MMSYSERR_BADDEVICEID;
    }
    // One updater at a time on a device (see the class comment); what it sent
    // meanwhile reaches no handle, the source not being ours yet.
    if (OtherUpdaterOn(port.address, true)) {
        (void)m_seq->DisconnectFrom(port.address);
        undo();
        return MMSYSERR_ALLOCATED;
    }
    {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_inSource = port.address;
    }
    *link = std::move(in);
    return MMSYSERR_NOERROR;
}

void AlsaService::CloseInput(MidiHandle, std::unique_ptr<Link> link) {
    auto& in = static_cast<InLink&>(*link);
    {
        // Once this is done, nothing more reaches the service for the handle.
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_inHandle = 0;
        m_inSource = {};
    }
    (void)m_seq->DisconnectFrom(in.source);  // fails where the port has gone with its subscription
}

void AlsaService::InputLoop() {
    std::vector<pollfd> fds = m_seq->PollDescriptors();
    fds.push_back(pollfd{m_wakeFd, POLLIN, 0});
    SequencerClient::Reader reader;
    reader.event = [this](SeqAddress source, const uint8_t* data, size_t size) {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        if (m_inHandle == 0 || !(source == m_inSource)) return;
        m_joiner.Event(data, size, [this](const uint8_t* message, size_t length) {
            Arrived(m_inHandle, std::vector<uint8_t>(message, message + length));
        });
    };
    // The kernel dropped what its queue held: a message under way lost its
    // middle, and the next part must not be glued onto its start.
    reader.lost = [this] {
        std::lock_guard<std::mutex> lock(m_inputMutex);
        m_joiner.Reset();
    };
    // Nothing more can be read: recorded for the ports' users (InputFailure),
    // and every input open fails from now on, rather than waiting for answers
    // that cannot come.
    reader.failed = [this](int error) { m_readFailure.store(error != 0 ? error : -EIO); };
    bool working = true;
    while (working && !m_quit.load()) {
        for (pollfd& fd : fds) fd.revents = 0;
        if (poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) {
            m_readFailure.store(-errno);
            break;
        }
        working = m_seq->ReadEvents(reader);
    }
}

// ---------------------------------------------------------------- output

MidiResult AlsaService::OpenOutput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) {
    if (!m_seq) return MMSYSERR_ERROR;
    Listed port;
    if (!Find(Direction::Out, index, &port)) return MMSYSERR_BADDEVICEID;
    auto out = std::make_unique<OutLink>();
    out->destination = port.address;
    MidiHandle none = 0;
    if (!m_outHandle.compare_exchange_strong(none, handle)) return MMSYSERR_ALLOCATED;  // the one output port
    if (!m_seq->ConnectTo(port.address)) {
        m_outHandle.store(0);
        return MMSYSERR_BADDEVICEID;
    }
    // One updater at a time on a device (see the class comment); nothing was sent.
    if (OtherUpdaterOn(port.address, false)) {
        (void)m_seq->DisconnectTo(port.address);
        m_outHandle.store(0);
        return MMSYSERR_ALLOCATED;
    }
    *link = std::move(out);
    return MMSYSERR_NOERROR;
}

void AlsaService::CloseOutput(MidiHandle, std::unique_ptr<Link> link) {
    auto& out = static_cast<OutLink&>(*link);
    // A send is over when it returns: nothing is left to wait for. Until the
    // subscription is undone the one output port stays taken: an open made
    // meanwhile is refused as allocated (see JackService::CloseOutput).
    (void)m_seq->DisconnectTo(out.destination);
    m_outHandle.store(0);
}

MidiResult AlsaService::Send(MidiHandle, Link& link, MIDIHDR* header) {
    if (header->dwBufferLength > kMaxMessageSize) return MMSYSERR_ERROR;
    auto& out = static_cast<OutLink&>(link);
    // The message goes to the subscribers of our output port, delivered within
    // the call. A subscriber that has gone (a USB device unplugged, a program
    // ended) takes the subscription with it, and the send then reaches no one
    // without an error: asked after the send, the subscription still standing
    // shows that it stood while the message was delivered.
    if (!m_seq->Send(header->lpData, header->dwBufferLength)) return MMSYSERR_ERROR;
    if (!m_seq->SubscribedTo(out.destination)) return MMSYSERR_ERROR;
    header->dwFlags = header->dwFlags.load() | MHDR_DONE;
    return MMSYSERR_NOERROR;
}

}  // namespace midi
