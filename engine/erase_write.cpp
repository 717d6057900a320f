#include "engine/erase_write.h"

#include <cstring>

#include "engine/device_requests.h"
#include "engine/protocol_timing.h"
#include "engine/request.h"
#include "res/embedded_images.h"
#include "res/image_ids.h"

using Failure = WorkerSession::Failure;
using Phase = WorkerSession::Phase;
using Status = WorkerSession::Status;

namespace {
Step StepOf(RequestEnd end) {
    switch (end) {
        case RequestEnd::Accepted: return Step::Done;
        case RequestEnd::InDoubt: return Step::InDoubt;
        default: return Step::Ended;
    }
}
}  // namespace

// An error answer: a success that follows it proves nothing (it reads exactly
// like another request's success, late), so once the line has been quiet the
// same erase goes again, as a request of its own, and only an answer to that
// frame accepts it. Error answers to one erase, over all its frames, are gone
// past six times; the seventh ends it.
constexpr RequestRule kErase{.timeoutMs = kEraseTimeoutMs,
                             .retry = RequestRule::Retry::SendAgainOnQuiet,
                             .maxErrorsWaitedOut = kEraseErrorsWaitedOut,
                             .errorQuietMs = kEraseQuietMs,
                             .errorQuietBoundMs = kEraseTimeoutMs,
                             .onTimeOut = Failure::EraseTimeOut,
                             .onError = Failure::TransferError};

// Time-outs and error replies share one count: the same block goes again, 32
// times at most, and the last failure decides the message. A block sent more
// than once may still have answers on their way; once it is accepted, the next
// block waits until the device's answer time has passed since its last copy.
constexpr RequestRule kBlock{.timeoutMs = kBlockTimeoutMs,
                             .retry = RequestRule::Retry::SendAgain,
                             .maxFrames = kBlockAttempts,
                             .pauseMs = kRetryPauseMs,
                             .onTimeOut = Failure::BlockTimeOut,
                             .onError = Failure::TransferError,
                             .settleMs = kLateAnswerQuietMs,
                             .holdAnswerTimeAfterRepeat = true};

Step EraseRegion(WorkerSession& session, int32_t address, int32_t size) {
    session.ProgressStarted(Phase::Erase, 10);
    // The last 4096 bytes of the range first, then the whole range.
    const int32_t requests[2][2] = {{address + size - kEraseTail, kEraseTail}, {address, size}};
    for (const auto& request : requests) {
        const RequestResult erased = MakeRequest(
            session, kErase, [&request](FrameSender& s) { return s.SendErase(unitId.load(), request[0], request[1]); },
            [&session] {
                session.Progress(Phase::Erase, 1, 10);
                session.SetStatus(Status::Erasing);
            });
        if (erased.end != RequestEnd::Accepted) return StepOf(erased.end);
        session.Progress(Phase::Erase, 10, 10);
    }
    return Step::Done;
}

Step WriteRegion(WorkerSession& session, int32_t address, int32_t size, int32_t imageId) {
    ImageView image;
    if (!FindImage(imageId, &image) || size < 0 || static_cast<uint32_t>(size) > image.size) {
        // The table names an image the program does not carry: nothing is sent.
        session.Fail(Failure::TransferError);
        return Step::Ended;
    }
    session.m_pImage = image.data;
    session.m_imageSize = size != 0 ? size : static_cast<int32_t>(image.size);
    const uint8_t* const data = session.m_pImage;
    const int32_t imageSize = session.m_imageSize;
    session.ProgressStarted(Phase::Write, imageSize);

    int32_t position = 0;
    int32_t blockLength = kBlockSize;
    const auto block = [&](FrameSender& s) {
        return s.SendWriteBlock(unitId.load(), data + position, address + position, blockLength);
    };
    // The offset of the block being sent, not the bytes done, on every repeat too.
    const auto showBlock = [&] { session.SetStatus(Status::Transmitting, position, imageSize); };
    while (position < imageSize) {
        if (position + blockLength > imageSize) blockLength = imageSize - position;
        const RequestResult written = MakeRequest(session, kBlock, block, showBlock);
        if (written.end != RequestEnd::Accepted) return StepOf(written.end);
        position += blockLength;
        session.Progress(Phase::Write, position, imageSize);
    }
    return Step::Done;
}

Step ProgramImages(WorkerSession& session) {
    bool bootDiffers = true;
    const RegionTable& regions = session.m_regions;
    for (const auto& row : regions) {
        if (row.address != 0) continue;
        // Rows in the BOOT area are passed over when the device already has this boot version.
        uint8_t deviceVersion[4];
        const RequestEnd read = ReadVersionField(session, kBootVersionAddress, deviceVersion,
                                                 Failure::BootReadTimeOut, Failure::TransferError);
        if (read != RequestEnd::Accepted) return StepOf(read);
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
        Step done = Step::Done;
        if (row.kind == RegionErase) {
            done = EraseRegion(session, row.address, row.size);
        } else if (row.kind == RegionWrite) {
            done = WriteRegion(session, row.address, row.size, row.imageId);
        }
        if (done != Step::Done) return done;
    }
    return Step::Done;
}
