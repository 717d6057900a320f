/*
 * Collects the output names, then the input names, and has discovery decide on the cut ones, not
 * the whole ones.
 */
#include "app/port_scan.h"

#include "midi/midi_in_port.h"
#include "midi/midi_out_port.h"

PortScan ScanPorts(midi::MidiOutPort& out, midi::MidiInPort& in, int instance, CodePage codePage) {
    PortScan scan;
    char name[midi::kPortNameBufferSize];
    for (unsigned i = 0; i < out.GetDeviceCount(); ++i) {
        out.GetDeviceName(i, name);
        // Copies the name out of the buffer, which the next port and the input loop overwrite.
        scan.outNames.emplace_back(name);
        scan.outWholeNames.push_back(out.GetFullDeviceName(i));
    }
    for (unsigned i = 0; i < in.GetDeviceCount(); ++i) {
        in.GetDeviceName(i, name);
        scan.inNames.emplace_back(name);
        scan.inWholeNames.push_back(in.GetFullDeviceName(i));
    }
    scan.found = DecideDevices(scan.outNames, scan.inNames, DeviceNameFor(instance), codePage);
    return scan;
}
