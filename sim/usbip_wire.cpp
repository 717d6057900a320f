/*
 * Converts between raw header bytes and the values the device works with. Parsing reads words at
 * fixed offsets; both kinds of answer start from one zeroed buffer and fill in only the words that
 * differ. No state is kept and no socket touched, so the reader's and the runner's threads may
 * both build answers.
 */
#include "sim/usbip_wire.h"

#include <algorithm>

namespace sim::usbip {

namespace {

uint32_t Word(const uint8_t* p) {
    // Widened before the shift: a byte of 0x80 or more moved up 24 places would not fit an int.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

void PutWord(std::vector<uint8_t>& out, size_t at, uint32_t value) {
    out[at] = static_cast<uint8_t>(value >> 24);
    out[at + 1] = static_cast<uint8_t>(value >> 16);
    out[at + 2] = static_cast<uint8_t>(value >> 8);
    out[at + 3] = static_cast<uint8_t>(value);
}

// A reply: its header with command and seqnum (devid, direction and endpoint
// stay 0), and room for `dataSize` bytes after it.
std::vector<uint8_t> Reply(uint32_t command, uint32_t seqnum, size_t dataSize = 0) {
    std::vector<uint8_t> out(kHeaderSize + dataSize, 0);
    PutWord(out, 0, command);
    PutWord(out, 4, seqnum);
    return out;
}

}  // namespace

Command ParseCommand(const uint8_t (&header)[kHeaderSize]) {
    Command c;
    c.command = Word(header);
    c.seqnum = Word(header + 4);
    c.devid = Word(header + 8);
    c.direction = Word(header + 12);
    c.endpoint = Word(header + 16);
    if (c.command == kCmdSubmit) {
        c.length = static_cast<int32_t>(Word(header + 24));
        c.isoPackets = static_cast<int32_t>(Word(header + 32));
        // Copied as bytes, not words: USB's setup fields are little-endian.
        std::copy(header + 40, header + 48, c.setup.begin());
    } else if (c.command == kCmdUnlink) {
        c.unlinkSeqnum = Word(header + 20);
    }
    return c;
}

std::vector<uint8_t> RetSubmit(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& inData,
                               int32_t outLength) {
    std::vector<uint8_t> out = Reply(kRetSubmit, seqnum, inData.size());
    // A negative errno travels as two's complement: -32 becomes FF FF FF E0.
    PutWord(out, 20, static_cast<uint32_t>(status));
    // Data wins over outLength: 18 bytes give 18, while an OUT of 64 gives 64 with nothing after
    // the header.
    PutWord(out, 24, static_cast<uint32_t>(inData.empty() ? outLength : static_cast<int32_t>(inData.size())));
    // start_frame, number_of_packets (no ISO packets) and error_count stay 0.
    std::copy(inData.begin(), inData.end(), out.begin() + kHeaderSize);
    return out;
}

std::vector<uint8_t> RetUnlink(uint32_t seqnum, int32_t status) {
    std::vector<uint8_t> out = Reply(kRetUnlink, seqnum);
    PutWord(out, 20, static_cast<uint32_t>(status));
    return out;
}

}  // namespace sim::usbip
