#include <cstdio>
#include <cstring>

#include "engine/updater_core.h"
#include "res/resource_ids.h"
#include "res/strings.h"

// The "Version Check" worker: reads the version field of each firmware area and
// shows it beside the version an update would write there.

int UpdaterCore::ReadVersionField(uint32_t address, uint8_t* out, int timeoutText, int errorText) {
    BeginRequest(kAnswerRead | kAnswerStatus);
    (void)m_sender.SendRead(static_cast<int>(address), 4);
    const Wait wait = WaitReply(kReadTimeoutMs);
    if (wait == Wait::Closing) return -1;
    if (wait == Wait::TimedOut) {
        NoteUnanswered(1, kReadTimeoutMs);
        Fail(timeoutText, false);
        return -1;
    }
    int32_t status, count;
    {
        std::lock_guard<platform::Mutex> lock(m_state.m_replyLock);
        status = m_state.m_replyStatus;
        count = g_readCount;
        std::memcpy(out, g_readBuffer, 4);
    }
    // A verified reply that brought fewer than the four bytes asked for is no version.
    if (status != kReplyOk || count < 4) {
        Fail(errorText, false);
        return -1;
    }
    return 0;
}

int UpdaterCore::ReadDeviceVersion(int area, char* out, uint8_t* bytes) {
    const uint32_t address = AreaVersionAddress(area);
    if (address == 0) return -1;
    uint8_t version[4];
    if (ReadVersionField(address, version, IDS_TIMEOUT_6, IDS_ILLEGAL_DEVICE) < 0) return -1;
    if (bytes != nullptr) std::memcpy(bytes, version, 4);
    if (version[0] == 0xFF) {
        std::strcpy(out, "Erased");
    } else {
        std::memcpy(out, version, 4);
        out[4] = '\0';
    }
    return 0;
}

unsigned UpdaterCore::VersionCheckThreadProc(UpdaterCore* dialog) {
    UpdaterCore& d = *dialog;
    d.AbsorbStaleAnswers();
    if (d.IdentifyDevice(false) < 0) return static_cast<unsigned>(-1);

    char device[3][7];
    char marker[3][3];
    char image[3][5];
    DialogFeedback::AreaVersion versions[3];
    for (int area : {AreaBoot, AreaSub, AreaMain}) {
        DialogFeedback::AreaVersion& version = versions[area];
        version.area = area;
        if (d.ReadDeviceVersion(area, device[area], version.device) < 0) return static_cast<unsigned>(-1);
        version.erased = version.device[0] == 0xFF;
        if (ReadImageVersion(area, image[area], d.m_regions) < 0) {
            // The program's own image has no readable version: say so, never stay busy.
            d.Fail(IDS_TRANSFER_ERROR, false);
            return static_cast<unsigned>(-1);
        }
        // The marker says an update writes this area, not that the versions differ.
        std::strcpy(marker[area], std::strcmp(image[area], "    ") == 0 ? "  " : "->");
        std::memcpy(version.image, image[area], sizeof version.image);
    }
    char report[1024];
    std::snprintf(report, sizeof report, texts::kVersionReportFormat, device[AreaBoot], marker[AreaBoot],
                  image[AreaBoot], device[AreaSub], marker[AreaSub], image[AreaSub], device[AreaMain],
                  marker[AreaMain], image[AreaMain]);
    d.ReportVersions(versions);
    d.ShowReport(report);
    d.Finish([&d] { d.RestoreIdleControls(); }, {DialogFeedback::Outcome::End::Completed, 0});
    return 0;
}
