#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// The URB traffic of a USB/IP connection once a device is attached: the host's
// virtual controller (the kernel's vhci_hcd) submits and unlinks URBs, the
// device's side answers each. Every message starts with a 48-byte header whose
// fields are 32-bit big-endian words.
namespace sim::usbip {

constexpr uint32_t kCmdSubmit = 1;
constexpr uint32_t kCmdUnlink = 2;
constexpr uint32_t kRetSubmit = 3;
constexpr uint32_t kRetUnlink = 4;
constexpr uint32_t kDirOut = 0;
constexpr uint32_t kDirIn = 1;
constexpr size_t kHeaderSize = 48;

// A request from the host, in host byte order.
struct Command {
    uint32_t command = 0;
    uint32_t seqnum = 0;
    uint32_t devid = 0;
    uint32_t direction = 0;  // kDirOut or kDirIn
    uint32_t endpoint = 0;   // the number, without the direction bit
    // CMD_SUBMIT: the URB's buffer length (for OUT, this many bytes follow the
    // header), its ISO packet count and, for endpoint 0, its setup packet.
    int32_t length = 0;
    int32_t isoPackets = 0;
    std::array<uint8_t, 8> setup{};
    // CMD_UNLINK: the URB it takes back.
    uint32_t unlinkSeqnum = 0;
};

Command ParseCommand(const uint8_t (&header)[kHeaderSize]);

// The answer to a submitted URB: `status` 0 or a negative errno; for an IN
// transfer its data follows, for an OUT one `outLength` bytes were taken.
std::vector<uint8_t> RetSubmit(uint32_t seqnum, int32_t status, const std::vector<uint8_t>& inData,
                               int32_t outLength = 0);
// The answer to an unlink: -ECONNRESET when the URB was still held (it then
// never gets a RET_SUBMIT), 0 when it had been answered already.
std::vector<uint8_t> RetUnlink(uint32_t seqnum, int32_t status);

}  // namespace sim::usbip
