#include <cstdio>
#include <cstring>

#include "engine/retry.h"
#include "engine/updater_core.h"
#include "res/embedded_images.h"
#include "res/resource_ids.h"
#include "res/strings.h"

// Erasing and writing the regions of the table. Each request waits for the
// device's answer, or its time-out, before the next goes out; the worker tells
// the user of its own failures and restores the controls.

int UpdaterCore::EraseRegion(int32_t address, int32_t size) {
    SetProgressRange(0, 10);
    // The last 4096 bytes of the range first, then the whole range.
    const int32_t requests[2][2] = {{address + size - kEraseTail, kEraseTail}, {address, size}};
    for (const auto& request : requests) {
        BeginRequest(kAnswerStatus);
        (void)m_sender.SendErase(unitId.load(), request[0], request[1]);
        RetryCounter retry(kEraseRetryLimit);
        for (;;) {
            SetProgressPos(1);
            SetStatusText(LoadResString(IDS_ERASING));
            const Wait wait = WaitReply(kEraseTimeoutMs);
            if (wait == Wait::Closing) return -1;
            if (wait == Wait::TimedOut) {
                NoteUnanswered(1, kEraseTimeoutMs);
                Fail(IDS_TIMEOUT_3, false);
                return -1;
            }
            if (ReplyStatus() == kReplyOk) {
                SetProgressPos(10);
                break;
            }
            // An error reply: the request is not sent again; the next reply to it is awaited.
            if (!retry.TryAgain()) {
                Fail(IDS_TRANSFER_ERROR, false);
                return -1;
            }
        }
    }
    return 0;
}

int UpdaterCore::WriteRegion(int32_t address, int32_t size, int32_t imageId) {
    ImageView image;
    if (!FindImage(imageId, &image) || size < 0 || static_cast<uint32_t>(size) > image.size) {
        // The table names an image the program does not carry: nothing is sent.
        Fail(IDS_TRANSFER_ERROR, false);
        return -1;
    }
    m_pImage = image.data;
    m_imageSize = size != 0 ? size : static_cast<int32_t>(image.size);
    SetProgressRange(0, m_imageSize);

    int32_t position = 0;
    int32_t blockLength = kBlockSize;
    uint32_t attempts = 0;  // of the block being sent
    bool refused = false;   // the block drew an error answer
    RetryCounter retry(kBlockRetryLimit);
    const char* transmitFormat = LoadResString(IDS_DATA_TRANSMIT);
    char status[64];
    for (;;) {
        if (position + blockLength > m_imageSize) blockLength = m_imageSize - position;
        // Every answer after the block's first attempt is an answer to this block.
        if (attempts++ == 0) BeginRequest(kAnswerStatus);
        (void)m_sender.SendWriteBlock(unitId.load(), m_pImage + position, address + position, blockLength);
        // The offset of the block being sent, not the bytes done.
        std::snprintf(status, sizeof status, transmitFormat, position, m_imageSize);
        SetStatusText(status);
        const Wait wait = WaitReply(kBlockTimeoutMs);
        if (wait == Wait::Closing) return -1;
        if (wait == Wait::Replied && ReplyStatus() == kReplyOk) {
            // A block sent more than once may still have answers on their way. More
            // answers than frames mean that an earlier answer stood for another
            // frame: nothing accepted so far can be trusted.
            const bool matched = attempts == 1 || AbsorbLateAnswers(attempts, kLateAnswerQuietMs, refused);
            if (Closing()) return -1;
            if (!matched) {
                Fail(IDS_TRANSFER_ERROR, false);
                return -1;
            }
            attempts = 0;
            refused = false;
            retry.Reset();
            position += blockLength;
            SetProgressPos(position);
            if (position >= m_imageSize) return 0;
            continue;
        }
        // Time-outs and error replies share one counter; the same block goes again.
        if (wait == Wait::Replied) refused = true;
        if (!retry.TryAgain()) {
            if (wait == Wait::TimedOut) NoteUnanswered(attempts, kBlockTimeoutMs);
            Fail(wait == Wait::TimedOut ? IDS_TIMEOUT_4 : IDS_TRANSFER_ERROR, false);
            return -1;
        }
    }
}

int UpdaterCore::ProgramImages() {
    bool bootDiffers = true;
    for (const auto& row : m_regions) {
        if (row.address != 0) continue;
        // Rows in the BOOT area are passed over when the device already has this boot version.
        uint8_t deviceVersion[4];
        if (ReadVersionField(kBootVersionAddress, deviceVersion, IDS_TIMEOUT_5, IDS_TRANSFER_ERROR) < 0) return -1;
        ImageView boot;
        if (FindImage(IDR_IMAGE_BOOT, &boot) && boot.size >= kVersionFieldFromEnd) {
            m_pImage = boot.data;
            bootDiffers = std::memcmp(deviceVersion, boot.data + boot.size - kVersionFieldFromEnd, 4) != 0;
        }
        break;  // one read decides for every row at address 0
    }

    const int rows = static_cast<int>(m_regions.size());
    char step[32];
    for (int number = 1; number <= rows; ++number) {
        const ImageRegion& row = m_regions[static_cast<size_t>(number - 1)];
        std::snprintf(step, sizeof step, texts::kStepFormat, number, rows);
        SetStepText(step);
        if (row.address == 0 && !bootDiffers) continue;
        if (row.kind == RegionErase) {
            if (EraseRegion(row.address, row.size) < 0) return -1;
        } else if (row.kind == RegionWrite) {
            if (WriteRegion(row.address, row.size, row.imageId) < 0) return -1;
        }
    }
    return 0;
}
