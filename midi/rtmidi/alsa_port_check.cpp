/*
 * Keeps one sequencer handle open for its lifetime and asks it about the address at the end of a
 * listed name. The port name found there is then compared with the listed one, so a reused address
 * does not pass for the old port.
 */
#include "midi/rtmidi/alsa_port_check.h"

#include <alsa/asoundlib.h>

#include <cstdio>

namespace midi {

AlsaPortCheck::AlsaPortCheck() {
    snd_seq_t* seq = nullptr;
    if (snd_seq_open(&seq, "default", SND_SEQ_OPEN_OUTPUT, SND_SEQ_NONBLOCK) == 0) m_seq = seq;
}

AlsaPortCheck::~AlsaPortCheck() {
    if (m_seq != nullptr) snd_seq_close(static_cast<snd_seq_t*>(m_seq));
}

bool AlsaPortCheck::Present(const std::string& name) {
    const size_t space = name.rfind(' ');
    const size_t colon = name.find(':');
    int client = -1;
    int port = -1;
    char rest = 0;
    // The trailing %c catches leftovers: "24:0" converts two fields, "24:0x" three, and only
    // exactly two count as an address.
    if (m_seq == nullptr || space == std::string::npos || colon == std::string::npos || colon >= space ||
        std::sscanf(name.c_str() + space + 1, "%d:%d%c", &client, &port, &rest) != 2) {
        return true;
    }
    const std::string tail = name.substr(space);  // " C:P"
    std::lock_guard<std::mutex> lock(m_mutex);
    snd_seq_port_info_t* info = nullptr;
    snd_seq_port_info_alloca(&info);
    if (snd_seq_get_any_port_info(static_cast<snd_seq_t*>(m_seq), client, port, info) < 0) return false;
    // RtMidi writes "CLIENT:PORT C:P"; the client's name may hold a colon itself.
    const std::string expected = std::string(":") + snd_seq_port_info_get_name(info) + tail;
    // Only the end is compared, and something must precede it: the client name.
    return name.size() > expected.size() && name.compare(name.size() - expected.size(), expected.size(), expected) == 0;
}

}  // namespace midi
