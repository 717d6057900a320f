#include "app/scan_verdict.h"

ScanVerdict JudgeScan(const PortScan& scan, const MidiProblemCheck& midiProblem) {
    ScanVerdict verdict;
    switch (scan.found.decision) {
        case DiscoveryResult::Decision::OneDevice:
            // The port-list rule (a single output port or no input port leaves
            // the buttons disabled): on the original platform a single output
            // is the system's own synthesizer; here it is the device's, unused.
            verdict.kind = PortListRuleApplies(scan.outNames.size(), scan.inNames.size()) ? ScanVerdict::Kind::LoneOutput
                                                                                          : ScanVerdict::Kind::Ready;
            break;
        case DiscoveryResult::Decision::MultipleDevices: verdict.kind = ScanVerdict::Kind::SeveralDevices; break;
        case DiscoveryResult::Decision::NoDevice: {
            // The device may be there, unseen.
            const midi::MidiSystemProblem problem = midiProblem ? midiProblem() : midi::MidiSystemProblem::None;
            verdict.kind = problem == midi::MidiSystemProblem::AccessDenied    ? ScanVerdict::Kind::NoMidiAccess
                           : problem == midi::MidiSystemProblem::SequencerFull ? ScanVerdict::Kind::SequencerFull
                                                                               : ScanVerdict::Kind::NoDevice;
            break;
        }
    }
    return verdict;
}
