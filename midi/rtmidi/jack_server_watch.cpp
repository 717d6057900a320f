#include "midi/rtmidi/jack_server_watch.h"

#include <jack/jack.h>

namespace midi {

namespace {
// libjack prints its complaints (no server, ...) to stderr; the layer reports by
// result codes only.
void Quiet(const char*) {}
}  // namespace

void JackServerWatch::SilenceLibraryMessages() {
    jack_set_error_function(&Quiet);
    jack_set_info_function(&Quiet);
}

JackServerWatch::JackServerWatch() {
    SilenceLibraryMessages();
    jack_status_t status;
    jack_client_t* client = jack_client_open("TRV Updater watch", JackNoStartServer, &status);
    if (client == nullptr) return;
    jack_on_shutdown(client, &JackServerWatch::OnShutdown, this);
    if (jack_activate(client) != 0) {
        jack_client_close(client);
        return;
    }
    m_client = client;
}

JackServerWatch::~JackServerWatch() {
    if (m_client != nullptr) jack_client_close(static_cast<jack_client_t*>(m_client));
}

void JackServerWatch::OnShutdown(void* self) { static_cast<JackServerWatch*>(self)->m_gone = true; }

}  // namespace midi
