#pragma once
#include <cstdint>

// Time-outs and retry limits of the update protocol, in milliseconds.
constexpr int64_t kIdentityTimeoutMs = 10000;
constexpr int64_t kIdentityPauseMs = 500;
constexpr int kIdentityAttempts = 3;
constexpr int64_t kBeginTimeoutMs = 30000;
constexpr int64_t kProgramPauseMs = 500;
constexpr int64_t kEraseTimeoutMs = 30000;
// An erase answered with an error goes again once no answer has come for this
// long (at most its time-out); the seventh error answer to one erase, over all
// its frames, ends it.
constexpr int kEraseErrorsWaitedOut = 6;
constexpr int64_t kEraseQuietMs = 2 * 1000;
constexpr int64_t kBlockTimeoutMs = 1000;
constexpr int kBlockAttempts = 32;  // a block goes out at most 32 times
// The pause after a failed attempt, before a block goes again or an erase's
// next answer is awaited.
constexpr int64_t kRetryPauseMs = 100;
constexpr int64_t kReadTimeoutMs = 30000;
// After a block that went out more than once was accepted, the next block waits
// until every attempt has had its answer, at most this long, so that a late
// answer to an earlier attempt is not taken for the next block.
constexpr int64_t kLateAnswerQuietMs = 2 * 1000;
// Before the end frame, the answers of the whole pass are checked once the last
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
// An update whose answers leave a step in doubt starts over from the identity
// request, once, as a second press of "Execute" would; in doubt again, it fails.
constexpr int kUpdatePasses = 2;
// Before it starts over, the line is let go quiet: no answer for this long, at
// most kStartOverBoundMs, so that the answers still on their way meet no request.
constexpr int64_t kStartOverQuietMs = kLateAnswerQuietMs;
constexpr int64_t kStartOverBoundMs = 5 * kStartOverQuietMs;
constexpr int kBlockSize = 256;
constexpr int kEraseTail = 4096;
constexpr int kFamilyCode = 0x72;
constexpr int kModelCode = 7;
