#pragma once
#include <functional>

#include "app/port_scan.h"

// What one scan of the ports means for this copy, decided once for every front
// end: the window shows it in its device and status fields and its buttons, the
// command line as a line and an exit status.
struct ScanVerdict {
    enum class Kind {
        Ready,           // exactly one device, and its ports may be used
        LoneOutput,      // exactly one device, but the port-list rule leaves it unused
        SeveralDevices,  // two or more devices answer to this copy's name
        NoDevice,        // any other result
        NoMidiAccess,    // no device, on a MIDI system that this user may not open
    };
    Kind kind = Kind::NoDevice;
};

// `midiAccessDenied` (may be empty) is asked only when no device was found.
ScanVerdict JudgeScan(const PortScan& scan, const std::function<bool()>& midiAccessDenied);
