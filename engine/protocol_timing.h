#pragma once
#include <cstdint>

// Time-outs and retry limits of the update protocol, in milliseconds.
constexpr int64_t kIdentityTimeoutMs = 10000;
constexpr int64_t kIdentityPauseMs = 500;
constexpr int kIdentityAttempts = 3;
constexpr int64_t kBeginTimeoutMs = 30000;
constexpr int64_t kProgramPauseMs = 500;
constexpr int64_t kEraseTimeoutMs = 30000;
constexpr int kEraseRetryLimit = 5;   // the seventh error reply to one erase request ends it
constexpr int64_t kBlockTimeoutMs = 1000;
constexpr int kBlockRetryLimit = 30;  // a block goes out at most 32 times
constexpr int64_t kReadTimeoutMs = 30000;
// After a block that went out more than once was accepted, the next block waits
// until every attempt has had a success answer, at most this long, so that a late
// answer to an earlier attempt is not taken for the next block (a device may
// follow an error with a success for the same frame).
constexpr int64_t kLateAnswerQuietMs = 2 * 1000;
// Before the end frame, the answers of the whole write are checked once the last
// block's own answer would have come: the device answers every block within its
// time-out.
constexpr int64_t kWriteSettleMs = kBlockTimeoutMs;
// How long an operation waits at its start for the late answer of a request the
// last one gave up on (the answer is absorbed even after that).
constexpr int64_t kLateAnswerWaitMs = 2 * 1000;
// After a read's answer, the next request waits this long for a second answer to
// the same read: a device or line that duplicates an answer sends the copy at
// once, and taken for the next read it would show one area's bytes for another's.
constexpr int64_t kReadQuietMs = 300;
constexpr int kBlockSize = 256;
// A write read back for checking is read in pieces of this many bytes, the size
// the device is written in.
constexpr int kReadBackSize = kBlockSize;
// A read back whose reply did not verify, or was an error status, goes again:
// RetryCounter's limit, three reads in all.
constexpr int kReadBackRetryLimit = 1;
constexpr int kEraseTail = 4096;
constexpr int kFamilyCode = 0x72;
constexpr int kModelCode = 7;
