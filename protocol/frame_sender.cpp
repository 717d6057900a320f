#include "protocol/frame_sender.h"

#include "protocol/crc32.h"
#include "protocol/frames.h"

uint8_t g_txBuffer[kTxBufferSize];
std::atomic<uint8_t> unitId{0};

int FrameSender::SendSysEx(const uint8_t* bytes, int length) {
    if (bytes == nullptr || length <= 0) return -1;
    midi::MIDIHDR header;
    header.lpData = const_cast<uint8_t*>(bytes);  // the service only reads output bytes
    header.dwBufferLength = static_cast<uint32_t>(length);
    return m_midiOut.SendLongMessage(&header) == 1 ? 0 : -1;
}

namespace {
uint64_t Fingerprint(const uint8_t* bytes, uint32_t length) {
    return (static_cast<uint64_t>(length) << 32) | Crc32(bytes, length);
}
}  // namespace

int FrameSender::SendRequest(const uint8_t* bytes, int length) {
    if (bytes == nullptr || length <= 0) return -1;
    m_lastRequest.store(Fingerprint(bytes, static_cast<uint32_t>(length)));
    return SendSysEx(bytes, length);
}

bool FrameSender::IsLastRequest(const uint8_t* b, uint32_t length) const {
    const uint64_t last = m_lastRequest.load();
    // The length first: most answers are a few bytes and never need the CRC.
    return length == static_cast<uint32_t>(last >> 32) && Fingerprint(b, length) == last;
}

int FrameSender::SendIdentityRequest() {
    return SendRequest(frames::IdentityRequest, frames::kIdentityRequestSize);
}

int FrameSender::SendAck() {
    uint8_t ack[frames::kAckFrameSize];
    return SendSysEx(ack, frames::BuildAckFrame(ack, unitId.load()));
}

int FrameSender::SendBegin() { return SendRequest(g_txBuffer, frames::BuildBeginFrame(g_txBuffer, unitId.load())); }

int FrameSender::SendEnd() { return SendRequest(g_txBuffer, frames::BuildEndFrame(g_txBuffer, unitId.load())); }

int FrameSender::SendWriteBlock(uint8_t unit, const uint8_t* data, int address, int n) {
    if (address < 0) return -1;
    const int length = frames::BuildWriteFrame(g_txBuffer, unit, data, static_cast<uint32_t>(address), n);
    return length < 0 ? -1 : SendRequest(g_txBuffer, length);
}

int FrameSender::SendErase(uint8_t unit, int address, int size) {
    if (address < 0 || size < 0) return -1;
    return SendRequest(g_txBuffer, frames::BuildEraseFrame(g_txBuffer, unit, static_cast<uint32_t>(address),
                                                         static_cast<uint32_t>(size)));
}

int FrameSender::SendRead(int address, int count) {
    if (address < 0 || count < 0) return -1;
    return SendRequest(g_txBuffer, frames::BuildReadFrame(g_txBuffer, unitId.load(), static_cast<uint32_t>(address),
                                                        static_cast<uint32_t>(count)));
}
