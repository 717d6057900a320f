#include "engine/erase_write.h"

#include <cstdio>
#include <cstring>

#include "engine/device_requests.h"
#include "engine/protocol_timing.h"
#include "engine/request.h"
#include "res/embedded_images.h"
#include "res/resource_ids.h"
#include "res/strings.h"

namespace {
Step StepOf(RequestEnd end) {
    switch (end) {
        case RequestEnd::Accepted: return Step::Done;
        case RequestEnd::InDoubt: return Step::InDoubt;
        default: return Step::Ended;
    }
}
}  // namespace

// An error answer is followed by the next answer to the same request, which is
// not sent again; the seventh error ends it.
constexpr RequestRule kErase{.timeoutMs = kEraseTimeoutMs,
                             .retry = RequestRule::Retry::AwaitNext,
                             .limit = kEraseErrorsWaitedOut,
                             .pauseMs = kRetryPauseMs,
                             .timeoutText = IDS_TIMEOUT_3,
                             .errorText = IDS_TRANSFER_ERROR};

// Time-outs and error replies share one count: the same block goes again, 32
// times at most, and the last failure decides the message. A block sent more
// than once may still have answers on their way.
constexpr RequestRule kBlock{.timeoutMs = kBlockTimeoutMs,
                             .retry = RequestRule::Retry::SendAgain,
                             .limit = kBlockAttempts,
                             .pauseMs = kRetryPauseMs,
                             .timeoutText = IDS_TIMEOUT_4,
                             .errorText = IDS_TRANSFER_ERROR,
                             .settleMs = kLateAnswerQuietMs};

Step EraseRegion(WorkerSession& session, int32_t address, int32_t size) {
    session.SetProgressRange(0, 10);
    // The last 4096 bytes of the range first, then the whole range.
    const int32_t requests[2][2] = {{address + size - kEraseTail, kEraseTail}, {address, size}};
    for (const auto& request : requests) {
        const RequestResult erased = MakeRequest(
            session, kErase, [&request](FrameSender& s) { return s.SendErase(unitId.load(), request[0], request[1]); },
            [&session] {
                session.SetProgressPos(1);
                session.SetStatusText(LoadResString(IDS_ERASING));
            });
        if (erased.end != RequestEnd::Accepted) return StepOf(erased.end);
        session.SetProgressPos(10);
    }
    return Step::Done;
}

Step WriteRegion(WorkerSession& session, int32_t address, int32_t size, int32_t imageId) {
    ImageView image;
    if (!FindImage(imageId, &image) || size < 0 || static_cast<uint32_t>(size) > image.size) {
        // The table names an image the program does not carry: nothing is sent.
        session.Fail(IDS_TRANSFER_ERROR, false);
        return Step::Ended;
    }
    session.m_pImage = image.data;
    session.m_imageSize = size != 0 ? size : static_cast<int32_t>(image.size);
    const uint8_t* const data = session.m_pImage;
    const int32_t imageSize = session.m_imageSize;
    session.SetProgressRange(0, imageSize);

    const char* transmitFormat = LoadResString(IDS_DATA_TRANSMIT);
    char status[64];
    int32_t position = 0;
    int32_t blockLength = kBlockSize;
    const auto block = [&](FrameSender& s) {
        return s.SendWriteBlock(unitId.load(), data + position, address + position, blockLength);
    };
    // The offset of the block being sent, not the bytes done, on every repeat too.
    const auto showBlock = [&] {
        std::snprintf(status, sizeof status, transmitFormat, position, imageSize);
        session.SetStatusText(status);
    };
    while (position < imageSize) {
        if (position + blockLength > imageSize) blockLength = imageSize - position;
        const RequestResult written = MakeRequest(session, kBlock, block, showBlock);
        if (written.end != RequestEnd::Accepted) return StepOf(written.end);
        position += blockLength;
        session.SetProgressPos(position);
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
        const RequestEnd read =
            ReadVersionField(session, kBootVersionAddress, deviceVersion, IDS_TIMEOUT_5, IDS_TRANSFER_ERROR);
        if (read != RequestEnd::Accepted) return StepOf(read);
        ImageView boot;
        if (FindImage(IDR_IMAGE_BOOT, &boot) && boot.size >= kVersionFieldFromEnd) {
            session.m_pImage = boot.data;
            bootDiffers = std::memcmp(deviceVersion, boot.data + boot.size - kVersionFieldFromEnd, 4) != 0;
        }
        break;  // one read decides for every row at address 0
    }

    const int rows = static_cast<int>(regions.size());
    char step[32];
    for (int number = 1; number <= rows; ++number) {
        const ImageRegion& row = regions[static_cast<size_t>(number - 1)];
        std::snprintf(step, sizeof step, texts::kStepFormat, number, rows);
        session.SetStepText(step);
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
