#include "engine/version_check.h"

#include <cstring>

#include "engine/device_requests.h"

int ReadDeviceVersion(WorkerSession& session, int area, char* out, uint8_t* bytes) {
    const uint32_t address = AreaVersionAddress(area);
    if (address == 0) return -1;
    uint8_t version[4];
    using Failure = WorkerSession::Failure;
    const RequestEnd read =
        ReadVersionField(session, address, version, Failure::VersionReadTimeOut, Failure::IllegalDevice);
    // One of two answers to a single read may be another area's.
    if (read == RequestEnd::InDoubt) session.Fail(Failure::IllegalDevice);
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
    if (IdentifyDevice(d) < 0) return static_cast<unsigned>(-1);

    char device[3][7];
    OperationEvents::AreaVersion versions[3];
    for (int area : {AreaBoot, AreaSub, AreaMain}) {
        OperationEvents::AreaVersion& version = versions[area];
        version.area = area;
        if (ReadDeviceVersion(d, area, device[area], version.device) < 0) return static_cast<unsigned>(-1);
        version.erased = version.device[0] == 0xFF;
        if (ReadImageVersion(area, version.image, d.m_regions) < 0) {
            // The program's own image has no readable version: say so, never stay busy.
            d.Fail(WorkerSession::Failure::TransferError);
            return static_cast<unsigned>(-1);
        }
    }
    // The front end shows them (the window's report box) and returns once it has.
    d.ReportVersions(versions);
    d.Complete();
    return 0;
}
