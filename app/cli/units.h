#pragma once
#include <string>
#include <vector>

#include "app/port_scan.h"
#include "midi/midi_service.h"

// The units the command line can work with: each connected device with its
// output and input port, told apart by where it is plugged in, not by the
// order it was plugged in (which numbers identical devices' names).
struct Unit {
    // Stays the same while the unit stays in the same socket: "usb:3-1" (the USB
    // path of its sound card), "seq:24:0" (a sequencer client without one: the
    // port the updater sends to), "jack:CLIENT" (the JACK client that holds its
    // two ports); "port:NAME" where the MIDI service cannot tell.
    std::string id;
    // The copy number whose device name its ports carry: 1 for "MERQ TRV-62",
    // n for "MERQ TRV-62 (n)"; 0 for a number above 20.
    int instance = 0;
    // The port numbers of the scan, and the ports' whole names.
    int outIndex = -1;
    int inIndex = -1;
    std::string outName, inName;
    // Another updater has one of its ports open now.
    bool inUse = false;

    // "MERQ TRV-62 (2)": the device name it answers to.
    std::string Name() const;
};

// One look at the ports and the units among them.
struct UnitScan {
    PortScan ports;
    std::vector<Unit> units;
    // Ports that carry the device name but make no unit with another port (a
    // port of one direction alone, or several of one name in one place).
    std::vector<std::string> strayPorts;
};

// The copy number whose device name `portName` carries (see Unit::instance);
// -1 when it carries no device name at all.
int AnswersTo(const std::string& portName);

// Scans the ports through `out` and `in` (both on `service`) and finds the units.
UnitScan ScanUnits(midi::MidiService& service, midi::MidiOutPort& out, midi::MidiInPort& in);

// The unit with this id, or null.
const Unit* FindUnit(const UnitScan& scan, const std::string& id);
// The unit whose ports are these, or null.
const Unit* UnitOfPorts(const UnitScan& scan, int outIndex, int inIndex);
