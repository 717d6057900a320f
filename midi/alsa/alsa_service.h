#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "midi/alsa/alsa_access.h"
#include "midi/alsa/alsa_sequencer.h"
#include "midi/emulated_service.h"
#include "midi/sysex_joiner.h"

namespace midi {

// The MIDI service on the ALSA sequencer, where USB MIDI devices appear on
// Linux desktops. One sequencer client per service (the kernel has 64 for
// every program on the machine together), opened once, with one input port and
// one output port of its own: an open subscribes the device's port to ours (or
// ours to it), a close undoes that, and the port lists come through the same
// client. So one input and one output are open at a time.
//
// One updater at a time on a device, whoever runs it and in whatever namespace:
// an open subscribes, then looks at the device port's subscriptions, which the
// kernel keeps for every program that reaches the sequencer; where another
// updater's client is subscribed too, the open undoes its own and fails
// (MMSYSERR_ALLOCATED). Two updaters that subscribe at the same moment may both
// back off; never may both go on: each looks only once its own subscription
// stands, so the later look always sees the earlier one. Other programs'
// subscriptions (a2jmidid, a DAW) are left alone and stop nothing.
//
// Port numbers refer to the lists as the last count saw them; an open finds the
// port by that name again, so ports that come and go in between never make it
// open the wrong one. Input arrives on a thread of the service's own (a poll on
// the sequencer with a wake-up, bounded waits), joined into whole messages and
// handed to the service thread, which fills the port's buffers.
class AlsaService : public EmulatedService {
public:
    static constexpr const char* kClientName = "TRV Updater";
    // Far above any message of the device; a receiver's queue takes little more.
    static constexpr uint32_t kMaxMessageSize = 16000;

    // On the kernel's sequencer: one client of its own, opened here.
    AlsaService();
    // On `client` (null: none), which the service owns from now on; for the
    // tests of the service's own logic.
    explicit AlsaService(std::unique_ptr<SequencerClient> client);
    ~AlsaService() override;

    // False where the sequencer could not be opened: no ports then.
    bool Connected() const { return m_seq != nullptr; }
    // What the service's open of the sequencer said (its one client, opened once).
    SequencerAccess Access() const { return m_access; }
    // This service's client number on the sequencer (-1 without one).
    int ClientId() const { return m_seq ? m_seq->ClientId() : -1; }
    // The reader's failure: what reading the sequencer (or waiting on it)
    // failed with, a negative errno; 0 while it reads.
    int InputFailure() const override { return m_readFailure.load(); }

protected:
    unsigned CountPorts(Direction direction) override;
    MidiResult PortName(Direction direction, unsigned index, std::string* name) override;
    bool PlaceOf(Direction direction, unsigned index, PortPlace* place) override;
    MidiResult OpenInput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) override;
    void CloseInput(MidiHandle handle, std::unique_ptr<Link> link) override;
    MidiResult OpenOutput(unsigned index, MidiHandle handle, std::unique_ptr<Link>* link) override;
    void CloseOutput(MidiHandle handle, std::unique_ptr<Link> link) override;
    MidiResult Send(MidiHandle handle, Link& link, MIDIHDR* header) override;

private:
    struct InLink : Link {
        SeqAddress source;
    };
    struct OutLink : Link {
        SeqAddress destination;
    };
    struct Listed {
        std::string name;  // as the lists show it: identical devices numbered
        SeqAddress address;
        int card = -1;
    };

    std::vector<Listed> List(Direction direction);
    // The port listed at `index` by the last count, where it is now; or none.
    bool Find(Direction direction, unsigned index, Listed* found);
    // Whether a port of another updater's client is subscribed to `port`: one
    // that reads from it (`readers`) or one that sends to it.
    bool OtherUpdaterOn(SeqAddress port, bool readers);
    void InputLoop();

    // Where the client opened: the reader thread and the service thread.
    void Start();

    std::unique_ptr<SequencerClient> m_seq;
    SequencerAccess m_access = SequencerAccess::Absent;
    std::mutex m_listMutex;
    std::vector<Listed> m_inList;   // as the last count saw them
    std::vector<Listed> m_outList;

    // The open input: the reader thread hands on what comes from its source,
    // under this lock, so that nothing reaches the service once the close has
    // taken the handle away.
    std::mutex m_inputMutex;
    MidiHandle m_inHandle = 0;
    SeqAddress m_inSource;
    SysExJoiner m_joiner;
    std::atomic<MidiHandle> m_outHandle{0};

    int m_wakeFd = -1;  // wakes the reader thread to end
    std::atomic<bool> m_quit{false};
    std::atomic<int> m_readFailure{0};  // set once, by the reader thread as it ends
    std::thread m_reader;
};

}  // namespace midi
