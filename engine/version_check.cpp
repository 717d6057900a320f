#include "engine/version_check.h"

#include <cstdio>
#include <cstring>

#include "engine/device_requests.h"
#include "res/resource_ids.h"
#include "res/strings.h"

int ReadDeviceVersion(WorkerSession& session, int area, char* out, uint8_t* bytes) {
    const uint32_t address = AreaVersionAddress(area);
    if (address == 0) return -1;
    uint8_t version[4];
    const RequestEnd read = ReadVersionField(session, address, version, IDS_TIMEOUT_6, IDS_ILLEGAL_DEVICE);
    // One of two answers to a single read may be another area's.
    if (read == RequestEnd::InDoubt) session.Fail(IDS_ILLEGAL_DEVICE, false);
    if (read != RequestEnd::Accepted) return -1;
    if (bytes != nullptr) std::memcpy(bytes, version, 4);
    if (version[0] == 0xFF) {
        std::strcpy(out, "Erased");
    } else {
        std::memcpy(out, version, 4);
        out[4] = '\0';
    }
    return 0;
}

unsigned VersionCheckThreadProc(WorkerSession& d) {
    d.SettleLateAnswers();
    if (IdentifyDevice(d, false) < 0) return static_cast<unsigned>(-1);

    char device[3][7];
    char marker[3][3];
    char image[3][5];
    DialogFeedback::AreaVersion versions[3];
    for (int area : {AreaBoot, AreaSub, AreaMain}) {
        DialogFeedback::AreaVersion& version = versions[area];
        version.area = area;
        if (ReadDeviceVersion(d, area, device[area], version.device) < 0) return static_cast<unsigned>(-1);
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
