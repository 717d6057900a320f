#include "app/scan_verdict.h"

ScanVerdict JudgeScan(const PortScan& scan, const MidiProblemCheck& midiProblem) {
    ScanVerdict verdict;
    verdict.found = scan.found;
    verdict.portListRule = PortListRuleApplies(scan.outNames.size(), scan.inNames.size());
    switch (scan.found.decision) {
        case DiscoveryResult::Decision::OneDevice:
            // On the original platform a single output is the system's own
            // synthesizer; here it is the device's, which the rule leaves unused.
            verdict.kind = verdict.portListRule ? ScanVerdict::Kind::LoneOutput : ScanVerdict::Kind::Ready;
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
