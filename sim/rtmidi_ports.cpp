/*
 * Puts the device on two virtual RtMidi ports, so that other MIDI programs can connect to it. Open
 * picks a MIDI service, gives the runner a sender that writes to the output, and sets the input
 * callback that queues messages in the runner. The sender and the callback hold plain pointers, so
 * the runner must outlive this object's input and must not send once the object is gone.
 */
#include "sim/rtmidi_ports.h"

#include <rtmidi/RtMidi.h>
#include <unistd.h>

#include <vector>

#include "midi/rtmidi/closed_outputs.h"

namespace sim {

namespace {
// Takes the place of RtMidi's default handling, which prints warnings to stderr.
void IgnoreError(RtMidiError::Type, const std::string&, void*) {}

// Runs on RtMidi's thread; the bytes are copied because the vector belongs to RtMidi.
void OnInput(double, std::vector<unsigned char>* message, void* user) {
    if (message != nullptr) static_cast<DeviceRunner*>(user)->Receive(std::vector<uint8_t>(message->begin(), message->end()));
}
}  // namespace

RtMidiPorts::RtMidiPorts() = default;

RtMidiPorts::~RtMidiPorts() {
    if (m_in) m_in->cancelCallback();
    if (!m_out) return;
    // Deleting an open JACK output can crash RtMidi: close it, then let it go.
    midi::ClosedOutputs closed(m_out->getCurrentApi() == RtMidi::UNIX_JACK ? midi::ClosedOutputs::kJackGraceMs : 0);
    closed.Retire(std::move(m_out));
}

// "auto" tries ALSA if the sequencer device is accessible, then JACK; "alsa" skips that check, and
// an unknown name leaves no candidate and returns the error text. SysEx input is switched on
// explicitly, as RtMidi ignores it by default.
std::string RtMidiPorts::Open(const std::string& api, const std::string& clientName, DeviceRunner& runner) {
    std::vector<RtMidi::Api> apis;
    if (api == "alsa" || (api == "auto" && access("/dev/snd/seq", R_OK | W_OK) == 0)) apis.push_back(RtMidi::LINUX_ALSA);
    if (api == "jack" || api == "auto") apis.push_back(RtMidi::UNIX_JACK);
    for (RtMidi::Api candidate : apis) {
        try {
            m_in = std::make_unique<RtMidiIn>(candidate, clientName);
            m_out = std::make_unique<RtMidiOut>(candidate, clientName);
            m_in->setErrorCallback(&IgnoreError, nullptr);
            m_out->setErrorCallback(&IgnoreError, nullptr);
            break;
        } catch (const RtMidiError&) {
            // Both ends are dropped together, so the next candidate never leaves an input on one
            // service and an output on another.
            m_in.reset();
            m_out.reset();
        }
    }
    if (!m_in || !m_out) return "no MIDI service (ALSA sequencer or JACK server) to attach to";
    RtMidiOut* out = m_out.get();
    runner.SetSender([out](const std::vector<uint8_t>& bytes) {
        try {
            out->sendMessage(bytes.data(), bytes.size());
            return true;
        } catch (const RtMidiError&) {
            return false;
        }
    });
    // The callback is in place before the port opens: RtMidi reads it on its own
    // thread from then on.
    m_in->ignoreTypes(false, true, true);
    m_in->setCallback(&OnInput, &runner);
    try {
        m_in->openVirtualPort("MIDI In");
        m_out->openVirtualPort("MIDI Out");
    } catch (const RtMidiError&) {
        return "its ports could not be opened";
    }
    return {};
}

// Empty when no service was found, as the caller may ask even after a failed Open.
std::string RtMidiPorts::ApiName() const { return m_in ? RtMidi::getApiName(m_in->getCurrentApi()) : std::string(); }

}  // namespace sim
