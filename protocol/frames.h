#pragma once
#include <cstdint>

// The frames of the update protocol, byte for byte. Offsets count from the F0.
// Update frames: F0 52 00 <unit> <command> ...; identity frames are the MIDI 1.0
// universal non-real-time General Information messages.
namespace frames {

constexpr uint8_t kSysExStart = 0xF0;
constexpr uint8_t kSysExEnd = 0xF7;
constexpr uint8_t kManufacturer = 0x52;
constexpr uint8_t kUniversalNonRealTime = 0x7E;
constexpr uint8_t kGeneralInformation = 0x06;
constexpr uint8_t kIdentityRequestSubId = 0x01;
constexpr uint8_t kIdentityReplySubId = 0x02;

// Command byte (offset 4) of update frames.
constexpr uint8_t kCmdStatus = 0x00;  // host: AckFrame; device: StatusReply
constexpr uint8_t kCmdBegin = 0x01;   // host: BeginFrame; device: a command the host acknowledges
constexpr uint8_t kCmdWrite = 0x02;   // host: WriteFrame; device: OkReply
constexpr uint8_t kCmdEnd = 0x04;     // host: EndFrame; device: a command the host acknowledges
constexpr uint8_t kCmdDevice05 = 0x05;
constexpr uint8_t kCmdErase = 0x0A;
constexpr uint8_t kCmdRead = 0x60;
constexpr uint8_t kReadSubCommand = 0x30;
constexpr uint8_t kReadReplyMarker = 0x04;  // byte 5 of a ReadReply

constexpr int kMaxWriteCount = 16383;  // what the 14-bit count allows
constexpr int kIdentityRequestSize = 6;
constexpr int kIdentityReplySize = 15;
constexpr int kAckFrameSize = 7;
constexpr int kBeginFrameSize = 6;
constexpr int kEndFrameSize = 6;
constexpr int kEraseFrameSize = 16;
constexpr int kReadFrameSize = 17;

extern const uint8_t IdentityRequest[kIdentityRequestSize];
// The host's answer when the device asks who it is.
extern const uint8_t IdentityReply[kIdentityReplySize];

// Builders write one whole frame into `out` and return its length.
int BuildAckFrame(uint8_t* out, uint8_t unit);
int BuildBeginFrame(uint8_t* out, uint8_t unit);
int BuildEndFrame(uint8_t* out, uint8_t unit);
// n data bytes, 0 to kMaxWriteCount; -1 (nothing written) for any other count.
int BuildWriteFrame(uint8_t* out, uint8_t unit, const uint8_t* data, uint32_t address, int n);
int BuildEraseFrame(uint8_t* out, uint8_t unit, uint32_t address, uint32_t size);
int BuildReadFrame(uint8_t* out, uint8_t unit, uint32_t address, uint32_t count);

}  // namespace frames
