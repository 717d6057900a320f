/*
 * Each builder lets PutHeader lay down the five common bytes and fills its own fields from the
 * pointer that returns, so offsets from `p` are five less than offsets in the frame. Numbers and
 * data go through the seven-bit encoders, because bytes inside a SysEx message must stay below
 * 0x80. The caller must provide enough room in `out`.
 */
#include "protocol/frames.h"

#include <cstring>

#include "protocol/crc32.h"
#include "protocol/seven_bit.h"

namespace frames {

const uint8_t IdentityRequest[kIdentityRequestSize] = {0xF0, 0x7E, 0x00, 0x06, 0x01, 0xF7};

// ReplyDispatcher also compares incoming replies with these bytes to recognise the host's own.
const uint8_t IdentityReply[kIdentityReplySize] = {
    0xF0, 0x7E, 0x00, 0x06, 0x02, kManufacturer,
    0x00, 0x00,              // family code
    0x00, 0x00,              // model code
    0x31, 0x30, 0x30, 0x30,  // version "1000"
    0xF7};

namespace {
uint8_t* PutHeader(uint8_t* out, uint8_t unit, uint8_t command) {
    out[0] = kSysExStart;
    out[1] = kManufacturer;
    out[2] = 0x00;
    out[3] = unit;
    out[4] = command;
    return out + 5;
}
}  // namespace

int BuildAckFrame(uint8_t* out, uint8_t unit) {
    uint8_t* p = PutHeader(out, unit, kCmdStatus);
    p[0] = 0x00;  // status: success
    p[1] = kSysExEnd;
    return kAckFrameSize;
}

int BuildBeginFrame(uint8_t* out, uint8_t unit) {
    PutHeader(out, unit, kCmdBegin)[0] = kSysExEnd;
    return kBeginFrameSize;
}

int BuildEndFrame(uint8_t* out, uint8_t unit) {
    PutHeader(out, unit, kCmdEnd)[0] = kSysExEnd;
    return kEndFrameSize;
}

int BuildWriteFrame(uint8_t* out, uint8_t unit, const uint8_t* data, uint32_t address, int n) {
    if (n < 0 || n > kMaxWriteCount) return -1;
    uint8_t* p = PutHeader(out, unit, kCmdWrite);
    Encode35(address, p);
    Encode14(n, p + 5);
    const int packed = Pack7(p + 7, data, n);
    // The checksum covers the raw data, not its packed form. With packed = 8 it fills frame
    // offsets 20 to 24, the end byte lands at 25 and the length is 26.
    Encode35(Crc32(data, static_cast<unsigned>(n)), p + 7 + packed);
    p[12 + packed] = kSysExEnd;
    return 18 + packed;
}

int BuildEraseFrame(uint8_t* out, uint8_t unit, uint32_t address, uint32_t size) {
    uint8_t* p = PutHeader(out, unit, kCmdErase);
    Encode35(address, p);
    Encode35(size, p + 5);
    p[10] = kSysExEnd;
    return kEraseFrameSize;
}

int BuildReadFrame(uint8_t* out, uint8_t unit, uint32_t address, uint32_t count) {
    uint8_t* p = PutHeader(out, unit, kCmdRead);
    p[0] = kReadSubCommand;
    Encode35(address, p + 1);
    Encode35(count, p + 6);
    // Frame offset 16, after header 5, sub-command 1, address 5 and count 5.
    p[11] = kSysExEnd;
    return kReadFrameSize;
}

}  // namespace frames
