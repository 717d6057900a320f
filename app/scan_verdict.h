#pragma once
#include <functional>

#include "app/port_scan.h"
#include "midi/system_service.h"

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
        SequencerFull,   // no device, on a MIDI system with no client free for this program
    };
    Kind kind = Kind::NoDevice;
};

// What may keep the MIDI system from showing a device that is there
// (midi::SystemMidiProblem where the system's service is used).
using MidiProblemCheck = std::function<midi::MidiSystemProblem()>;

// `midiProblem` (may be empty) is asked only when no device was found.
ScanVerdict JudgeScan(const PortScan& scan, const MidiProblemCheck& midiProblem);
