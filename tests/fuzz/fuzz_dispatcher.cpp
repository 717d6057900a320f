// One received message through the reply dispatcher: it must never read past the
// message or write past g_readBuffer, whatever the device sends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "midi/midi_out_port.h"
#include "midi/virtual/virtual_midi_service.h"
#include "protocol/reply_dispatcher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static midi::VirtualMidiService service;
    static midi::MidiOutPort out(service);  // closed: answers go nowhere
    static midi::MidiInPort in(service);
    static FrameSender sender(out);
    static ReplyState state;
    static RequestExchange exchange(state);
    static ReplyDispatcher dispatcher(state, exchange, in, sender);

    static uint64_t sequence = 0;
    if (size == 0) return 0;
    exchange.Open(kAnswerAny, sequence);  // every answer is taken, so every path runs
    exchange.NoteSent();
    // The first byte sets how much the read buffer already holds.
    g_readCount = static_cast<int32_t>((data[0] * 131u) % (kReadBufferSize + 1));
    // An exact-size heap copy, so that ASan sees any read past the end.
    std::vector<uint8_t> message(data + 1, data + size);
    if (message.empty()) return 0;
    auto* copy = new uint8_t[message.size()];
    std::memcpy(copy, message.data(), message.size());
    dispatcher.HandleMessage(copy, static_cast<uint32_t>(message.size()), ++sequence);
    delete[] copy;
    return 0;
}
