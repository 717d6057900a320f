/*
 * Every outgoing frame passes through SendSysEx, which records it in the echo filter and then
 * hands it to the output port. The update frames other than the acknowledgement are assembled in
 * one shared buffer, each build overwriting the last, so those methods must stay on a single
 * thread. Acknowledge, begin, end and read frames take their unit byte from unitId, while write
 * and erase get it from the caller.
 */
#include "protocol/frame_sender.h"

#include "protocol/frames.h"
#include "platform/clock.h"

uint8_t g_txBuffer[kTxBufferSize];
std::atomic<uint8_t> unitId{0};

int FrameSender::SendSysEx(const uint8_t* bytes, int length) {
    if (bytes == nullptr || length <= 0) return -1;
    // Remembered before it goes out: its echo may come back before the send returns.
    m_echoes.NoteSent(bytes, static_cast<uint32_t>(length), platform::Clock::Now());
    midi::MIDIHDR header;
    header.lpData = const_cast<uint8_t*>(bytes);  // the service only reads output bytes
    header.dwBufferLength = static_cast<uint32_t>(length);
    // The port's 1 means sent; any other result becomes -1.
    return m_midiOut.SendLongMessage(&header) == 1 ? 0 : -1;
}

int FrameSender::SendIdentityRequest() {
    return SendSysEx(frames::IdentityRequest, frames::kIdentityRequestSize);
}

int FrameSender::SendAck() {
    uint8_t ack[frames::kAckFrameSize];
    return SendSysEx(ack, frames::BuildAckFrame(ack, unitId.load()));
}

int FrameSender::SendBegin() { return SendSysEx(g_txBuffer, frames::BuildBeginFrame(g_txBuffer, unitId.load())); }

int FrameSender::SendEnd() { return SendSysEx(g_txBuffer, frames::BuildEndFrame(g_txBuffer, unitId.load())); }

int FrameSender::SendWriteBlock(uint8_t unit, const uint8_t* data, int address, int n) {
    // Checked before the cast, which would turn -1 into address 4294967295.
    if (address < 0) return -1;
    const int length = frames::BuildWriteFrame(g_txBuffer, unit, data, static_cast<uint32_t>(address), n);
    // A count outside 0 to kMaxWriteCount ends here, with nothing sent.
    return length < 0 ? -1 : SendSysEx(g_txBuffer, length);
}

int FrameSender::SendErase(uint8_t unit, int address, int size) {
    if (address < 0 || size < 0) return -1;
    return SendSysEx(g_txBuffer, frames::BuildEraseFrame(g_txBuffer, unit, static_cast<uint32_t>(address),
                                                         static_cast<uint32_t>(size)));
}

int FrameSender::SendRead(int address, int count) {
    if (address < 0 || count < 0) return -1;
    return SendSysEx(g_txBuffer, frames::BuildReadFrame(g_txBuffer, unitId.load(), static_cast<uint32_t>(address),
                                                        static_cast<uint32_t>(count)));
}
