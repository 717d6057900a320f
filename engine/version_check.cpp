#include "engine/version_check.h"

#include "engine/device_requests.h"

int ReadDeviceVersion(WorkerSession& session, int area, uint8_t (&bytes)[4]) {
    const uint32_t address = AreaVersionAddress(area);
    if (address == 0) return -1;
    using Failure = WorkerSession::Failure;
    const RequestEnd read =
        ReadVersionField(session, address, bytes, Failure::VersionReadTimeOut, Failure::IllegalDevice);
    // One of two answers to a single read may be another area's.
    if (read == RequestEnd::InDoubt) session.Fail(Failure::IllegalDevice);
    return read == RequestEnd::Accepted ? 0 : -1;
}

unsigned VersionCheckThreadProc(WorkerSession& d) {
    d.SettleLateAnswers();
    if (IdentifyDevice(d) < 0) return static_cast<unsigned>(-1);

    OperationEvents::AreaVersion versions[3];
    for (int area : {AreaBoot, AreaSub, AreaMain}) {
        OperationEvents::AreaVersion& version = versions[area];
        version.area = area;
        if (ReadDeviceVersion(d, area, version.device) < 0) return static_cast<unsigned>(-1);
        version.erased = version.device[0] == 0xFF;  // what each front end then calls "Erased"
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
