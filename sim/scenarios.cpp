/*
 * Maps scenario names to changes of the simulated device's configuration, for trying out how a
 * host copes with faults. Each table entry pairs a name and a description with a function that
 * sets a plain option or appends fault rules. ApplyScenarios runs the functions for a
 * comma-separated list before the device is built from the configuration, and ScenarioNames makes
 * the help text from the same table, so a new entry needs no other change here.
 */
#include "sim/scenarios.h"

#include <sstream>

namespace sim {

namespace {
struct Scenario {
    const char* name;
    const char* what;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*apply)(SimConfig&);
};

// Shorthand for a rule without delay or disappearance. Address -1 stands for any address and an
// empty reply list for silence. A count of 1 << 30, about 1.07 billion, serves as "always", while
// 1 affects a single frame: "identity-second" loses the first request and lets the next be
// answered.
FaultRule Rule(FrameKind kind, int64_t address, int times, std::vector<int> replies) {
    return FaultRule{kind, address, 0, times, std::move(replies), 0, false, 300};
}

const Scenario kScenarios[] = {
    {"normal", "answers everything", [](SimConfig&) {}},
    {"no-identity", "never answers the identity request",
     [](SimConfig& c) { c.rules.push_back(Rule(FrameKind::IdentityRequest, -1, 1 << 30, {})); }},
    {"identity-second", "answers only the second identity request",
     [](SimConfig& c) { c.rules.push_back(Rule(FrameKind::IdentityRequest, -1, 1, {})); }},
    {"wrong-model", "says it is model 8", [](SimConfig& c) { c.modelCode = 8; }},
    {"not-update-mode", "is not in its update mode", [](SimConfig& c) { c.inUpdateMode = false; }},
    {"begin-timeout", "never answers the begin frame",
     [](SimConfig& c) { c.rules.push_back(Rule(FrameKind::Begin, -1, 1 << 30, {})); }},
    {"erase-errors", "answers the first erase with seven errors",
     [](SimConfig& c) { c.rules.push_back(Rule(FrameKind::Erase, -1, 1, {5, 5, 5, 5, 5, 5, 5})); }},
    {"block-timeout", "never answers the block at 0x40100",
     [](SimConfig& c) { c.rules.push_back(Rule(FrameKind::Write, 0x40100, 1 << 30, {})); }},
    {"block-errors", "refuses the block at 0x40100",
     [](SimConfig& c) { c.rules.push_back(Rule(FrameKind::Write, 0x40100, 1 << 30, {1})); }},
    {"block-retries", "loses the answer to the block at 0x40100 five times",
     [](SimConfig& c) { c.rules.push_back(Rule(FrameKind::Write, 0x40100, 5, {})); }},
    {"bad-read-crc", "answers version reads with a wrong CRC",
     [](SimConfig& c) { c.rules.push_back(Rule(FrameKind::Read, -1, 1 << 30, {kCorruptCrc})); }},
    {"read-timeout", "never answers the read of the SUB version",
     [](SimConfig& c) { c.rules.push_back(Rule(FrameKind::Read, 0xBFFE0, 1 << 30, {})); }},
    {"unplug-mid-write", "disappears when the block at 0x50000 arrives",
     [](SimConfig& c) { c.rules.push_back(FaultRule{FrameKind::Write, 0x50000, 0, 1, {}, 0, true, 0}); }},
    {"late-block", "answers the block at 0x46400 1155 ms late and refuses the block at 0x46E00 once",
     [](SimConfig& c) {
         // Two rules work together: one delays a normal answer by 1155 ms, the other refuses a
         // block 0xA00 (2560) bytes further on, so the host meets a refusal soon after a late
         // answer.
         c.rules.push_back(FaultRule{FrameKind::Write, 0x46400, 0, 1, {kNormalReply}, 1155, false, 0});
         c.rules.push_back(Rule(FrameKind::Write, 0x46E00, 1, {1}));
     }},
    {"duplicate-replies", "answers every block twice",
     [](SimConfig& c) {
         // Each entry in the reply list is one answer, so listing the normal reply twice sends it
         // twice.
         c.rules.push_back(FaultRule{FrameKind::Write, -1, 0, 1 << 30, {kNormalReply, kNormalReply}, 0, false, 0});
     }},
    {"echo", "sends every host frame straight back, as a MIDI loop would", [](SimConfig& c) { c.echoHostFrames = true; }},
    {"burst-replies", "holds the answer to the block at 0x40800 back until its next answer",
     [](SimConfig& c) {
         FaultRule rule{FrameKind::Write, 0x40800, 0, 1, {kNormalReply}, 0, false, 0};
         // Set by name after the rule is built, because the initialiser list above does not reach
         // this field.
         rule.holdUntilNext = true;
         c.rules.push_back(rule);
     }},
    {"copy-acks", "accepts every block with a copy of its write frame",
     [](SimConfig& c) { c.ackWritesWithCopy = true; }},
    {"identity-in-pause", "answers every identity request 10.2 s late, in the host's pause",
     [](SimConfig& c) {
         c.rules.push_back(FaultRule{FrameKind::IdentityRequest, -1, 0, 1 << 30, {kNormalReply}, 10200, false, 0});
     }},
    {"erased-main", "has an erased MAIN area", [](SimConfig& c) { c.mainVersion = "\xFF\xFF\xFF\xFF"; }},
    {"late-boot-read", "answers the first read of the BOOT version 31 s late, after the host's time-out",
     [](SimConfig& c) {
         // The count of 1 leaves a repeated read to be answered normally, while the first answer
         // is still on its way for 31000 ms.
         c.rules.push_back(FaultRule{FrameKind::Read, 0x3FFE0, 0, 1, {kNormalReply}, 31000, false, 0});
     }},
};
}  // namespace

// Names are applied from left to right: fault rules add up, while a plain option set twice keeps
// the last value. The program calls this after reading its whole command line, so "erased-main"
// wins over --main-version wherever that stands.
bool ApplyScenarios(const std::string& names, SimConfig& config) {
    std::stringstream list(names);
    std::string name;
    while (std::getline(list, name, ',')) {
        // Skips the gaps in a list such as "echo,,normal"; an empty list changes nothing and
        // succeeds.
        if (name.empty()) continue;
        bool known = false;
        for (const Scenario& s : kScenarios) {
            if (name == s.name) {
                s.apply(config);
                known = true;
            }
        }
        // Matching is exact, so "normal, echo" fails on the leading space of the second name.
        // Scenarios before the unknown one have already changed config by then.
        if (!known) return false;
    }
    return true;
}

// Each entry starts with a line break, so the list stands below the caller's heading, as in "
// normal: answers everything".
std::string ScenarioNames() {
    std::string text;
    for (const Scenario& s : kScenarios) text += std::string("\n  ") + s.name + ": " + s.what;
    return text;
}

}  // namespace sim
