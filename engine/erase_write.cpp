#include "engine/erase_write.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "engine/device_requests.h"
#include "engine/protocol_timing.h"
#include "engine/retry.h"
#include "res/embedded_images.h"
#include "res/resource_ids.h"

using Wait = WorkerSession::Wait;
using Failure = WorkerSession::Failure;
using Phase = WorkerSession::Phase;
using Status = WorkerSession::Status;

int EraseRegion(WorkerSession& session, int32_t address, int32_t size) {
    session.ProgressStarted(Phase::Erase, 10);
    // The last 4096 bytes of the range first, then the whole range.
    const int32_t requests[2][2] = {{address + size - kEraseTail, kEraseTail}, {address, size}};
    for (const auto& request : requests) {
        session.Open(kAnswerStatus);
        (void)session.SendFrame([&request](FrameSender& s) { return s.SendErase(unitId.load(), request[0], request[1]); });
        RetryCounter retry(kEraseRetryLimit);
        for (;;) {
            session.Progress(Phase::Erase, 1, 10);
            session.SetStatus(Status::Erasing);
            const Wait wait = session.WaitAnswer(kEraseTimeoutMs);
            if (wait == Wait::Closing) return -1;
            if (wait == Wait::TimedOut) {
                session.Exchange().NoteTimeOut(kEraseTimeoutMs);
                session.Fail(Failure::EraseTimeOut);
                return -1;
            }
            if (session.ReplyStatus() == kReplyOk) {
                session.Progress(Phase::Erase, 10, 10);
                break;
            }
            // An error reply: the request is not sent again; the next reply to it is awaited.
            if (!retry.TryAgain()) {
                session.Fail(Failure::TransferError);
                return -1;
            }
        }
    }
    return 0;
}

// The answers carry no address, so after a block that went out more than once
// the counts alone cannot always tell which answer was whose: a duplicated
// success followed by a refusal, for one, reads exactly like a block refused
// and then accepted, while the refused block was another one and is missing.
// Before the end frame, the range up to the last such block is read back and
// compared with the image; anything but an exact match is a failed write.
static int ReadBack(WorkerSession& session, int32_t address, const uint8_t* data, int32_t length) {
    for (int32_t position = 0; position < length; position += kReadBackSize) {
        const int32_t count = std::min<int32_t>(kReadBackSize, length - position);
        session.SetStatus(Status::CheckingWrite, position, length);
        // A reply that did not verify, or an error status, asks again: reading
        // the same bytes twice changes nothing, and a late answer to the first
        // read carries the same bytes as the second's. The second's own answer
        // would then stand for the next read: after a read that went again, a
        // further answer within the quiet time fails the check.
        RetryCounter retry(kReadBackRetryLimit);
        for (bool repeated = false;; repeated = true) {
            session.Open(kAnswerRead | kAnswerStatus);
            const Wait wait = session.SendAndWait(
                [&](FrameSender& s) { return s.SendRead(address + position, count); }, kReadTimeoutMs);
            if (wait == Wait::Closing) return -1;
            if (wait == Wait::TimedOut) {
                session.Exchange().NoteTimeOut(kReadTimeoutMs);
                session.Fail(Failure::BlockTimeOut);
                return -1;
            }
            if (session.ReplyStatus() != kReplyOk) {
                if (retry.TryAgain()) continue;
                session.Fail(Failure::TransferError);
                return -1;
            }
            bool same;
            {
                ReplyState& view = session.Exchange().State();
                std::lock_guard<platform::Mutex> lock(view.m_replyLock);
                same = g_readCount == count &&
                       std::memcmp(g_readBuffer, data + position, static_cast<size_t>(count)) == 0;
            }
            const bool single = !repeated || session.Exchange().Quiet(kLateAnswerQuietMs);
            if (session.Closing()) return -1;
            if (!same || !single) {
                session.Fail(Failure::TransferError);
                return -1;
            }
            break;
        }
    }
    // A duplicated answer is taken for the next read and shows other bytes, or,
    // where the bytes are alike, leaves one answer more than reads at the end.
    const bool single = session.Exchange().Quiet(kReadQuietMs);
    if (session.Closing()) return -1;
    if (!single) {
        session.Fail(Failure::TransferError);
        return -1;
    }
    return 0;
}

int WriteRegion(WorkerSession& session, int32_t address, int32_t size, int32_t imageId) {
    ImageView image;
    if (!FindImage(imageId, &image) || size < 0 || static_cast<uint32_t>(size) > image.size) {
        // The table names an image the program does not carry: nothing is sent.
        session.Fail(Failure::TransferError);
        return -1;
    }
    session.m_pImage = image.data;
    session.m_imageSize = size != 0 ? size : static_cast<int32_t>(image.size);
    const uint8_t* const data = session.m_pImage;
    const int32_t imageSize = session.m_imageSize;
    session.ProgressStarted(Phase::Write, imageSize);

    RequestExchange& exchange = session.Exchange();
    int32_t position = 0;
    int32_t blockLength = kBlockSize;
    uint32_t attempts = 0;  // of the block being sent
    int32_t inDoubtUpTo = 0;  // the end of the last block that went out more than once
    RetryCounter retry(kBlockRetryLimit);
    // The answers of the whole write are checked together before the end frame;
    // a write that fails on the way leaves nothing counting in the run.
    session.BeginSeries();
    struct SeriesEnd {
        RequestExchange& exchange;
        ~SeriesEnd() { exchange.AbandonSeries(); }
    } seriesEnd{exchange};
    for (;;) {
        if (position + blockLength > imageSize) blockLength = imageSize - position;
        // Every answer after the block's first attempt is an answer to this block.
        if (attempts++ == 0) session.Open(kAnswerStatus);
        (void)session.SendFrame([&](FrameSender& s) {
            return s.SendWriteBlock(unitId.load(), data + position, address + position, blockLength);
        });
        // The offset of the block being sent, not the bytes done.
        session.SetStatus(Status::Transmitting, position, imageSize);
        const Wait wait = session.WaitAnswer(kBlockTimeoutMs);
        if (wait == Wait::Closing) return -1;
        if (wait == Wait::Answered && session.ReplyStatus() == kReplyOk) {
            // A block sent more than once may still have answers on their way; more
            // answers than frames mean that an earlier answer stood for another
            // frame: nothing accepted so far can be trusted.
            const bool matched = attempts == 1 || exchange.Settle(kLateAnswerQuietMs);
            if (session.Closing()) return -1;
            if (!matched) {
                session.Fail(Failure::TransferError);
                return -1;
            }
            if (attempts > 1) inDoubtUpTo = position + blockLength;
            attempts = 0;
            retry.Reset();
            position += blockLength;
            session.Progress(Phase::Write, position, imageSize);
            if (position < imageSize) continue;
            // The last block's own answer may still show that an answer was taken for the wrong frame.
            const bool whole = exchange.EndSeries(kWriteSettleMs);
            if (session.Closing()) return -1;
            if (!whole) {
                session.Fail(Failure::TransferError);
                return -1;
            }
            return inDoubtUpTo > 0 ? ReadBack(session, address, data, inDoubtUpTo) : 0;
        }
        // Time-outs and error replies share one counter; the same block goes again.
        if (!retry.TryAgain()) {
            if (wait == Wait::TimedOut) exchange.NoteTimeOut(kBlockTimeoutMs);
            session.Fail(wait == Wait::TimedOut ? Failure::BlockTimeOut : Failure::TransferError);
            return -1;
        }
    }
}

int ProgramImages(WorkerSession& session) {
    bool bootDiffers = true;
    const RegionTable& regions = session.m_regions;
    for (const auto& row : regions) {
        if (row.address != 0) continue;
        // Rows in the BOOT area are passed over when the device already has this boot version.
        uint8_t deviceVersion[4];
        if (ReadVersionField(session, kBootVersionAddress, deviceVersion, Failure::BootReadTimeOut,
                             Failure::TransferError) < 0)
            return -1;
        ImageView boot;
        if (FindImage(IDR_IMAGE_BOOT, &boot) && boot.size >= kVersionFieldFromEnd) {
            session.m_pImage = boot.data;
            bootDiffers = std::memcmp(deviceVersion, boot.data + boot.size - kVersionFieldFromEnd, 4) != 0;
        }
        break;  // one read decides for every row at address 0
    }

    const int rows = static_cast<int>(regions.size());
    for (int number = 1; number <= rows; ++number) {
        const ImageRegion& row = regions[static_cast<size_t>(number - 1)];
        session.SetStep(number, rows);
        if (row.address == 0 && !bootDiffers) continue;
        if (row.kind == RegionErase) {
            if (EraseRegion(session, row.address, row.size) < 0) return -1;
        } else if (row.kind == RegionWrite) {
            if (WriteRegion(session, row.address, row.size, row.imageId) < 0) return -1;
        }
    }
    return 0;
}
