// A randomized fault campaign: each seed draws a fault schedule for the simulated
// device (late, lost, duplicated, echoed and bursty replies, error statuses,
// answers copied into a later request's wait, a surplus answer, a refusal and a
// lost answer in one write, blocks answered 100 to 900 ms late, requests of the
// device's own, a
// device that vanishes, a dialog closed at a drawn frame of the exchange), runs a
// whole update or version check on the in-process service with the clock
// scaled, and checks what a user must be able to rely on:
//   - the host sends only the frames of the device's exchange, in its order
//     (the simulated device judges each one);
//   - "Version update completed." only when the device's MAIN area, which held
//     an older firmware, equals the image and one EndFrame followed the last
//     block;
//   - otherwise one error box, caption "Error", with one of the texts a failed
//     operation of that kind may show, and the controls of a failed operation;
//     after a close, nothing more sent and no box;
//   - never a hang, never a request sent before the previous one was answered;
//   - a version report only with the device's own bytes;
//   - after a failure or a close, the next operation, started at once while late
//     answers may still be on their way, completes or fails with an error box,
//     and one started once the line is quiet completes.
//
//   fault_campaign [--seeds N] [--first N] [--base B] [--seed N] [--scale F]
//                  [--watchdog-ms MS] [--give-up-after S] [--verbose] [--schedules] [--self-test]
// Run N draws its schedule from the seed B + N. The base B comes from the time
// unless given (--base, or TRV_CAMPAIGN_BASE), so that every call tries new
// schedules; it is printed first, with the command that replays one run.
// TRV_CAMPAIGN_SEEDS sets the number of runs of a call (sanitizer builds run
// fewer, a long run more). A run that does not end within the watchdog's real
// time (60 s), or by the end of the time given to the whole call, prints its seed
// and schedule and ends the process at once with status 3.
// --schedules prints each run's schedule without running it. The clock runs at
// 0.02 by default (0.1 on Windows).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/updater_core.h"
#include "midi/virtual/virtual_midi_service.h"
#include "platform/clock.h"
#include "res/embedded_images.h"
#include "res/resource_ids.h"
#include "res/strings.h"
#include "sim/sim_device.h"
#include "sim/virtual_attachment.h"
#include "tests/support/recording_feedback.h"
#include "tests/support/time_scale.h"

namespace {

using sim::FaultRule;
using sim::FrameKind;
using Clock = std::chrono::steady_clock;
using Box = testing_support::RecordingFeedback::Box;

constexpr uint32_t kMainAddress = 0x40000;
constexpr int kBlocks = 1024;
constexpr uint32_t kLastBlock = kMainAddress + 256 * (kBlocks - 1);
// Host frames of a whole exchange without faults: identity, begin, two erases,
// every block, end; identity and three reads for a version check.
constexpr int kUpdateFrames = 1 + 1 + 2 + kBlocks + 1;
constexpr int kVersionCheckFrames = 1 + 3;

struct Schedule {
    bool versionCheck = false;
    sim::SimConfig config;
    std::vector<std::pair<std::vector<uint8_t>, int64_t>> deviceRequests;  // bytes, program ms from the start
    std::optional<size_t> closeAtFrame;  // the dialog closes once the device has had this many host frames
    bool mustNotComplete = false;        // the device refuses a block for good
    bool followUpIsUpdate = true;        // the operation a user starts after a failure or a close
    std::string text;                    // for the report
};

const char* KindName(FrameKind kind) {
    switch (kind) {
        case FrameKind::IdentityRequest: return "identity";
        case FrameKind::Begin: return "begin";
        case FrameKind::Write: return "write";
        case FrameKind::Erase: return "erase";
        case FrameKind::Read: return "read";
        default: return "other";
    }
}

class Drawer {
public:
    explicit Drawer(uint64_t seed) : m_rng(seed) {}
    int Int(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_rng); }
    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(m_rng) < p; }
    template <typename T>
    T Pick(std::initializer_list<T> items) {
        return *(items.begin() + Int(0, static_cast<int>(items.size()) - 1));
    }

private:
    std::mt19937_64 m_rng;
};

std::string Format(const char* format, long long a, long long b = 0, long long c = 0) {
    char line[200];
    std::snprintf(line, sizeof line, format, a, b, c);
    return line;
}

// One fault for frames of `kind`.
FaultRule DrawRule(Drawer& d, FrameKind kind, std::string& text) {
    FaultRule rule;
    rule.kind = kind;
    const int64_t timeout = sim::HostTimeoutMs(kind);
    if (kind == FrameKind::Write) {
        rule.address = d.Chance(0.8) ? kMainAddress + 256 * d.Int(0, kBlocks - 1) : -1;
    } else if (kind == FrameKind::Read) {
        rule.address = d.Chance(0.5) ? d.Pick<int64_t>({0x3FFE0, 0xBFFE0, 0x7FFE0}) : -1;
    }
    rule.skip = d.Int(0, 2);
    rule.times = d.Chance(0.1) ? d.Int(30, 40) : d.Int(1, 3);
    const int what = d.Int(0, 10);
    std::string line;
    switch (what) {
        case 0:  // late: after the host's time-out, up to twice it
        case 1:
            rule.replies = {sim::kNormalReply};
            rule.delayMs = timeout + timeout / 20 + d.Int(0, static_cast<int>(timeout - timeout / 20));
            line = Format("late %lld ms", rule.delayMs);
            break;
        case 2:  // slow but in time
            rule.replies = {sim::kNormalReply};
            rule.delayMs = d.Int(0, static_cast<int>(timeout / 2));
            line = Format("slow %lld ms", rule.delayMs);
            break;
        case 3:  // lost
            rule.replies = {};
            line = "lost";
            break;
        case 4: {  // an error status, now and then a second one later
            const int status = d.Pick<int>({1, 2, 3, 5, 11, 200, 255});
            rule.replies = {status};
            if (d.Chance(0.3)) {
                rule.replies.push_back(sim::kNormalReply);
                rule.intervalMs = d.Int(1, static_cast<int>(timeout / 2));
            }
            line = Format("status %lld", status) + (rule.replies.size() > 1 ? " then normal" : "");
            break;
        }
        case 5:  // duplicated at once
            rule.replies = {sim::kNormalReply, sim::kNormalReply};
            line = "duplicated";
            break;
        case 6:  // held back until the next answer, which it then comes with
            rule.replies = {sim::kNormalReply};
            rule.holdUntilNext = true;
            line = "held for a burst";
            break;
        case 7:  // a wrong read CRC, else late
            if (kind == FrameKind::Read) {
                rule.replies = {sim::kCorruptCrc};
                line = "bad CRC";
            } else {
                rule.replies = {sim::kNormalReply};
                rule.delayMs = timeout + d.Int(0, static_cast<int>(timeout));
                line = Format("late %lld ms", rule.delayMs);
            }
            break;
        case 8:  // the error first, the success late
            rule.replies = {d.Pick<int>({1, 2}), sim::kNormalReply};
            rule.intervalMs = timeout + d.Int(0, static_cast<int>(timeout / 2));
            line = Format("error, then normal %lld ms later", rule.intervalMs);
            break;
        case 10:  // answered, and a copy of the answer during a later request's wait
            rule.replies = {sim::kNormalReply};
            rule.copyAtRequest = d.Int(1, 3);
            rule.copyDelayMs = d.Int(0, 40);
            line = Format("copied into the wait of the request %lld later, after %lld ms", rule.copyAtRequest,
                          rule.copyDelayMs);
            break;
        default:  // the device vanishes (rarely), else lost
            if (d.Chance(0.3)) {
                rule.vanish = true;
                rule.times = 1;
                line = "vanishes";
            } else {
                rule.replies = {};
                line = "lost";
            }
            break;
    }
    text += "  " + std::string(KindName(kind)) + Format("@%llx skip %lld x%lld: ", rule.address, rule.skip, rule.times) +
            line + "\n";
    return rule;
}

// A read's answer copied into a later read's wait, where that read's own answer
// is lost, or comes later than the quiet time after the copy: the extra answer
// stands in for the missing one, the counts balance, and no check of the
// answers can tell (a read answer carries no address); the report would show
// one area's bytes for another's. Such a schedule keeps its other faults and
// loses the copy. (An update is not hurt by the like: a block or an erase whose
// answer is lost is still carried out.)
void LeaveOutCopiesThatStandInForALostRead(Schedule& s) {
    bool readMayGoUnanswered = false;
    for (const FaultRule& r : s.config.rules) {
        if (r.kind != FrameKind::Read) continue;
        readMayGoUnanswered =
            readMayGoUnanswered || r.replies.empty() || r.vanish || r.holdUntilNext || r.delayMs >= kReadQuietMs;
    }
    if (!readMayGoUnanswered) return;
    for (FaultRule& r : s.config.rules) {
        if (r.kind == FrameKind::Read && r.copyAtRequest > 0) {
            r.copyAtRequest = 0;
            s.text += "  (the read's copy left out: a read's own answer may not come)\n";
        }
    }
}

void DrawRandomFaults(Drawer& d, Schedule& s) {
    s.versionCheck = d.Chance(0.25);
    if (d.Chance(0.04)) {
        s.config.modelCode = 8;
        s.text += "  model 8\n";
    }
    if (!s.versionCheck && d.Chance(0.04)) {
        s.config.inUpdateMode = false;
        s.text += "  not in update mode\n";
    }
    if (d.Chance(0.15)) {
        s.config.echoHostFrames = true;
        s.text += "  echoes every host frame\n";
    }
    const int rules = d.Chance(0.1) ? 0 : d.Int(1, 4);
    for (int i = 0; i < rules; ++i) {
        FrameKind kind;
        if (s.versionCheck) {
            kind = d.Pick<FrameKind>({FrameKind::IdentityRequest, FrameKind::Read, FrameKind::Read});
        } else {
            kind = d.Pick<FrameKind>({FrameKind::IdentityRequest, FrameKind::Begin, FrameKind::Erase,
                                      FrameKind::Write, FrameKind::Write, FrameKind::Write, FrameKind::Write});
        }
        s.config.rules.push_back(DrawRule(d, kind, s.text));
    }
    if (s.versionCheck) LeaveOutCopiesThatStandInForALostRead(s);
    if (!s.versionCheck && d.Chance(0.2)) {
        // A late answer followed by a refused block a little later.
        const int k = d.Int(0, kBlocks - 30);
        const int j = k + d.Int(1, 20);
        FaultRule late{FrameKind::Write, kMainAddress + 256 * k, 0, 1, {sim::kNormalReply}, d.Int(1050, 2000), false, 0};
        FaultRule refused{FrameKind::Write, kMainAddress + 256 * j, 0, 1, {d.Pick<int>({1, 2})}, 0, false, 0};
        s.config.rules.push_back(late);
        s.config.rules.push_back(refused);
        s.text += Format("  block %lld answered %lld ms late, block %lld refused once\n", k, late.delayMs, j);
    }
    if (d.Chance(0.2)) {
        const int n = d.Int(1, 4);
        for (int i = 0; i < n; ++i) {
            std::vector<uint8_t> bytes;
            if (d.Chance(0.3)) {
                bytes = {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7};
            } else {
                bytes = {0xF0, 0x52, 0x00, 0x00, static_cast<uint8_t>(d.Pick<int>({1, 3, 4, 5})), 0xF7};
            }
            const int64_t at = d.Int(0, 4000);
            s.text += Format("  device request %02llX %02llX at %lld ms\n", bytes[1], bytes[4], at);
            s.deviceRequests.emplace_back(std::move(bytes), at);
        }
    }
}

// A version read answered after the host's time-out, and the next operation
// started at once: the late answer comes while that one runs.
void DrawLateReadCrossing(Drawer& d, Schedule& s) {
    s.versionCheck = true;
    const int64_t address = d.Pick<int64_t>({0x3FFE0, 0xBFFE0, 0x7FFE0});
    const int64_t late = sim::HostTimeoutMs(FrameKind::Read) + d.Int(1, 1500);
    s.config.rules.push_back(FaultRule{FrameKind::Read, address, 0, 1, {sim::kNormalReply}, late, false, 0});
    s.text += Format("  read@%llx answered %lld ms late\n", address, late);
}

// A MIDI loop and a device that asks the host who it is: the host's own frames,
// its identity reply among them, come back on the line.
void DrawEchoAndDeviceIdentity(Drawer& d, Schedule& s) {
    s.versionCheck = d.Chance(0.25);
    s.config.echoHostFrames = true;
    s.text += "  echoes every host frame\n";
    const int n = d.Int(1, 3);
    for (int i = 0; i < n; ++i) {
        const int64_t at = i == 0 ? d.Int(0, 40) : d.Int(0, 4000);  // the first while the identity is awaited
        s.deviceRequests.push_back({{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}, at});
        s.text += Format("  device identity request at %lld ms\n", at);
    }
}

// A block answered twice, the second answer late, and the last block refused
// for good: the late answer must not pass for the last block's acceptance. It
// comes a drawn time later, or just before the refusal of the block after it.
void DrawDuplicateAndRefusedLastBlock(Drawer& d, Schedule& s) {
    s.mustNotComplete = true;
    const int k = d.Int(kBlocks - 8, kBlocks - 2);
    FaultRule twice{FrameKind::Write, kMainAddress + 256 * k, 0, 1, {sim::kNormalReply, sim::kNormalReply}, 0, false, 0};
    if (d.Chance(0.5)) {
        twice.intervalMs = d.Int(50, 3500);
        s.text += Format("  block %lld answered twice, %lld ms apart", k, twice.intervalMs);
    } else {
        twice.holdRepeatsUntilNext = true;
        s.text += Format("  block %lld answered twice, the second time just before the next answer", k);
    }
    s.config.rules.push_back(twice);
    const int status = d.Pick<int>({1, 2});
    s.config.rules.push_back(FaultRule{FrameKind::Write, kLastBlock, 0, 1 << 30, {status}, 0, false, 0});
    s.text += Format("; the last block refused for good (status %lld)\n", status);
}

// Blocks from `first` to `last` answered 100 to 900 ms late (half the time): a
// device slow to program part of its flash. Returns the answer delay of those
// blocks.
int64_t DrawSlowBlocks(Drawer& d, Schedule& s, int first, int last) {
    if (!d.Chance(0.5)) return s.config.replyDelayMs;
    s.config.slowFrom = kMainAddress + 256 * static_cast<uint32_t>(std::max(0, first));
    s.config.slowTo = kMainAddress + 256 * static_cast<uint32_t>(std::min(kBlocks, last + 1));
    s.config.slowDelayMs = d.Int(100, 900) - s.config.replyDelayMs;
    s.text += Format("  blocks %lld to %lld answered after %lld ms\n", std::max(0, first), std::min(kBlocks - 1, last),
                     s.config.replyDelayMs + s.config.slowDelayMs);
    return s.config.replyDelayMs + s.config.slowDelayMs;
}

// A block answered twice, the copy about when the next block goes out, and a
// later block refused once: taken for the next block, the copy shifts every
// later answer by one, and the refusal then taken for the block after the
// refused one leaves each block's count in balance. The update must complete
// with the image whole (the count of the whole write shows the copy, and the
// update starts over) or fail.
void DrawCopyThenRefusedOnce(Drawer& d, Schedule& s) {
    const int k = d.Int(0, kBlocks - 40);
    const int j = k + d.Int(1, 30);
    const int64_t delay = DrawSlowBlocks(d, s, k - 2, j + 30);
    FaultRule twice{FrameKind::Write, kMainAddress + 256 * k, 0, 1, {sim::kNormalReply, sim::kNormalReply}, 0, false, 0};
    twice.intervalMs = d.Int(1, static_cast<int>(2 * delay + 2));
    s.config.rules.push_back(twice);
    const int status = d.Pick<int>({1, 2});
    s.config.rules.push_back(FaultRule{FrameKind::Write, kMainAddress + 256 * j, 0, 1, {status}, 0, false, 0});
    s.text += Format("  block %lld answered twice, %lld ms apart; ", k, twice.intervalMs) +
              Format("block %lld refused once (status %lld)\n", j, status);
}

// A surplus answer (a block answered twice, or its answer copied into a later
// block's wait), a later block refused once and an answer lost, on a device
// that may be slow there: the surplus shifts later answers by one, the refusal
// is taken for the block after the refused one, and the loss evens the count of
// the whole write. Every layout but one shows: the refused block's repeat, or
// the shift that lasts to the end. Not drawn: the refused block's successor
// losing one of its answers with nothing lost between the surplus and the
// refusal (the counts all add up; see README, "How answers are matched").
void DrawSurplusRefusalAndLoss(Drawer& d, Schedule& s) {
    const int k = d.Int(2, kBlocks - 80);
    const int j = k + d.Int(1, 12);
    int lost = 0;
    switch (d.Int(0, 2)) {
        case 0: lost = j + d.Int(2, 30); break;           // after the refusal's successor
        case 1: lost = d.Int(0, k - 1); break;            // before the surplus
        default: lost = j > k + 1 ? d.Int(k + 1, j - 1) : j + 2; break;  // between: the shift ends there
    }
    const int64_t delay = DrawSlowBlocks(d, s, k - 2, std::max(j, lost) + 30);
    FaultRule surplus{FrameKind::Write, kMainAddress + 256 * k, 0, 1, {sim::kNormalReply}, 0, false, 0};
    if (d.Chance(0.5)) {
        surplus.replies.push_back(sim::kNormalReply);
        surplus.intervalMs = d.Int(1, static_cast<int>(2 * delay + 2));
        s.text += Format("  block %lld answered twice, %lld ms apart; ", k, surplus.intervalMs);
    } else {
        surplus.copyAtRequest = d.Int(1, 2);
        surplus.copyDelayMs = d.Int(0, static_cast<int>(2 * delay + 30));
        s.text += Format("  block %lld's answer copied into the wait %lld blocks later, after %lld ms; ", k,
                         surplus.copyAtRequest, surplus.copyDelayMs);
    }
    s.config.rules.push_back(surplus);
    const int status = d.Pick<int>({1, 2});
    s.config.rules.push_back(FaultRule{FrameKind::Write, kMainAddress + 256 * j, 0, 1, {status}, 0, false, 0});
    s.config.rules.push_back(FaultRule{FrameKind::Write, kMainAddress + 256 * lost, 0, 1, {}, 0, false, 0});
    s.text += Format("block %lld refused once (status %lld); block %lld's answer lost\n", j, status, lost);
}

// An answer that belongs to an earlier request arrives while a later one waits,
// and a request after it is refused once (the device does not carry out a frame
// it refuses): a copy of the tail erase's answer during the whole erase's wait,
// of the whole erase's during the first blocks', of a block's during a later
// block's, of a read's during the next read's, of the identity answer during the
// begin's or a read's. Taken for the refused request's success, it would pass an
// erase or a block off as done.
void DrawCrossRequestCopy(Drawer& d, Schedule& s) {
    const int which = d.Int(0, 4);
    FaultRule copied;
    copied.replies = {sim::kNormalReply};
    copied.copyAtRequest = d.Int(1, 2);
    copied.copyDelayMs = d.Int(0, static_cast<int>(3 * s.config.replyDelayMs + 30));
    FaultRule refused;
    refused.replies = {d.Pick<int>({1, 2})};
    std::string what;
    switch (which) {
        case 0:
            s.versionCheck = false;
            copied.kind = FrameKind::Erase;
            copied.address = 0x7F000;
            refused.kind = FrameKind::Erase;
            refused.address = 0x40000;
            what = "the tail erase's answer; the whole erase refused";
            break;
        case 1: {
            s.versionCheck = false;
            copied.kind = FrameKind::Erase;
            copied.address = 0x40000;
            refused.kind = FrameKind::Write;
            refused.address = kMainAddress + 256 * d.Int(0, 2);
            what = Format("the whole erase's answer; the block at %llx refused", refused.address);
            break;
        }
        case 2: {
            s.versionCheck = false;
            const int k = d.Int(0, kBlocks - 8);
            copied.kind = refused.kind = FrameKind::Write;
            copied.address = kMainAddress + 256 * k;
            refused.address = kMainAddress + 256 * (k + d.Int(1, 5));
            what = Format("block %lld's answer; the block at %llx refused", k, refused.address);
            break;
        }
        case 3:
            s.versionCheck = true;
            copied.kind = refused.kind = FrameKind::Read;
            copied.address = d.Pick<int64_t>({0x3FFE0, 0xBFFE0});
            refused.address = copied.address == 0x3FFE0 ? 0xBFFE0 : 0x7FFE0;
            refused.replies = {d.Chance(0.5) ? sim::kCorruptCrc : 3};
            what = Format("the read of %llx's answer; the read of %llx answered badly", copied.address,
                          refused.address);
            break;
        default:
            s.versionCheck = d.Chance(0.5);
            copied.kind = FrameKind::IdentityRequest;
            if (s.versionCheck) {
                refused.kind = FrameKind::Read;
                refused.address = 0x3FFE0;
                refused.replies = {sim::kCorruptCrc};
            } else {
                refused.kind = FrameKind::Begin;
                refused.replies = {3};
            }
            what = "the identity answer; the next request answered badly";
            break;
    }
    s.config.rules.push_back(copied);
    const bool refuse = d.Chance(0.75);
    if (refuse) s.config.rules.push_back(refused);
    s.text += Format("  copied into the wait of the request %lld later, after %lld ms: ", copied.copyAtRequest,
                     copied.copyDelayMs) +
              what + (refuse ? "" : " (no refusal)") + "\n";
}

// The first identity request answered in the host's pause after its time-out.
void DrawIdentityInPause(Drawer& d, Schedule& s) {
    s.versionCheck = d.Chance(0.3);
    const int64_t at = d.Int(10000, 10500) - s.config.replyDelayMs;
    s.config.rules.push_back(FaultRule{FrameKind::IdentityRequest, -1, 0, 1, {sim::kNormalReply}, at, false, 0});
    s.text += Format("  first identity request answered after %lld ms\n", at + s.config.replyDelayMs);
}

Schedule DrawSchedule(uint64_t seed) {
    Drawer d(seed);
    Schedule s;
    // The device answers after a small delay of its own, as over USB.
    s.config.replyDelayMs = d.Int(1, 8);
    // Areas of different versions, so that an answer taken for the wrong read shows.
    s.config.bootVersion = Format("0.%lld", d.Int(10, 49));
    s.config.subVersion = Format("2.%lld", d.Int(10, 49));
    s.config.mainVersion = Format("1.%lld", d.Int(50, 89));
    std::string faults;
    switch (d.Int(0, 22)) {
        case 0: DrawLateReadCrossing(d, s); break;
        case 1: DrawEchoAndDeviceIdentity(d, s); break;
        case 2: DrawDuplicateAndRefusedLastBlock(d, s); break;
        case 3: DrawIdentityInPause(d, s); break;
        case 4: DrawCopyThenRefusedOnce(d, s); break;
        case 5:
        case 6: DrawCrossRequestCopy(d, s); break;
        case 7:
        case 8: DrawSurplusRefusalAndLoss(d, s); break;
        default: DrawRandomFaults(d, s); break;
    }
    // After a version check, half the time another one, else an update.
    s.followUpIsUpdate = !s.versionCheck || d.Chance(0.5);
    s.text = std::string(s.versionCheck ? "version check" : "update") + ", device answers after " +
             std::to_string(s.config.replyDelayMs) + " ms\n" + s.text;
    if (d.Chance(0.12)) {
        // Anywhere in the exchange, with its first and its last frames as likely as the middle.
        const int total = s.versionCheck ? kVersionCheckFrames : kUpdateFrames;
        const int where = d.Int(0, 2);
        const int frame = where == 0 ? d.Int(1, total) : where == 1 ? d.Int(1, 6) : d.Int(total - 5, total);
        s.closeAtFrame = static_cast<size_t>(std::max(frame, 1));
        s.text += Format("  dialog closed at host frame %lld of %lld\n", frame, total);
    }
    s.text += std::string("  then, after a failure or a close: ") + (s.followUpIsUpdate ? "an update" : "a version check") +
              "\n";
    return s;
}

// ---------------------------------------------------------------- checks

std::vector<uint8_t> MainImage() {
    ImageView view;
    if (!FindImage(IDR_IMAGE_MAIN, &view)) return {};
    return std::vector<uint8_t>(view.data, view.data + view.size);
}

// The texts a failed operation of that kind may show: its own failures and the
// ports that would not open.
const std::vector<int>& FailureTexts(bool versionCheck) {
    static const std::vector<int> update = {IDS_TIMEOUT_1,       IDS_TIMEOUT_2,      IDS_TIMEOUT_3,
                                            IDS_TIMEOUT_4,       IDS_TIMEOUT_5,      IDS_ILLEGAL_DEVICE,
                                            IDS_SET_UPDATE_MODE, IDS_TRANSFER_ERROR, IDS_CANT_OPEN_MIDI_IN,
                                            IDS_CANT_OPEN_MIDI_OUT};
    static const std::vector<int> versionCheck_ = {IDS_TIMEOUT_1,         IDS_TIMEOUT_6,         IDS_ILLEGAL_DEVICE,
                                                   IDS_TRANSFER_ERROR,    IDS_CANT_OPEN_MIDI_IN, IDS_CANT_OPEN_MIDI_OUT};
    return versionCheck ? versionCheck_ : update;
}

// Empty when `box` is the error box of a failed operation of that kind.
std::string FailureBoxProblem(const Box& box, bool versionCheck) {
    if (box.caption != LoadResString(IDS_ERROR_CAPTION)) return "a box captioned \"" + box.caption + "\": " + box.text;
    if (box.icon != UpdaterView::BoxIcon::Error) return "an error box without the error icon: " + box.text;
    for (int id : FailureTexts(versionCheck)) {
        if (box.text == LoadResString(id)) return {};
    }
    return "an error box with a text no failed " + std::string(versionCheck ? "version check" : "update") +
           " shows: " + box.text;
}

// The version report the device's flash calls for, built as the program builds it.
std::string ExpectedReport(const sim::SimDevice& device) {
    char versions[3][7];
    const uint32_t addresses[3] = {0x3FFE0, 0xBFFE0, 0x7FFE0};  // BOOT, SUB, MAIN
    for (int area = 0; area < 3; ++area) {
        const auto bytes = device.ReadFlash(addresses[area], 4);
        if (bytes[0] == 0xFF) {
            std::strcpy(versions[area], "Erased");
        } else {
            std::memcpy(versions[area], bytes.data(), 4);
            versions[area][4] = '\0';
        }
    }
    char image[5] = "    ";
    (void)ReadImageVersion(AreaMain, image, g_regions);
    char report[1024];
    std::snprintf(report, sizeof report, texts::kVersionReportFormat, versions[0], "  ", "    ", versions[1], "  ",
                  "    ", versions[2], "->", image);
    return report;
}

bool MainEqualsImage(const sim::SimDevice& device, const std::vector<uint8_t>& image) {
    return device.ReadFlash(kMainAddress, static_cast<uint32_t>(image.size())) == image;
}

// Empty when exactly one EndFrame went out from `from` on, after the last block;
// else what was seen.
std::string EndFrameProblem(const std::vector<sim::LoggedFrame>& log, size_t from = 0) {
    int ends = 0;
    size_t lastWrite = 0, endAt = 0;
    for (size_t i = from; i < log.size(); ++i) {
        if (log[i].kind == FrameKind::Write) lastWrite = i;
        if (log[i].kind == FrameKind::End) {
            ++ends;
            endAt = i;
        }
    }
    if (ends == 1 && endAt > lastWrite) return {};
    return std::to_string(ends) + " EndFrame(s), the last at frame " + std::to_string(endAt) + ", the last write at " +
           std::to_string(lastWrite) + " of " + std::to_string(log.size());
}

// The checks themselves, against boxes they must refuse.
int SelfTest() {
    int failed = 0;
    auto expect = [&failed](bool ok, const char* what) {
        if (!ok) {
            ++failed;
            std::printf("self-test FAILED: %s\n", what);
        }
    };
    const std::string error = LoadResString(IDS_ERROR_CAPTION);
    const auto E = UpdaterView::BoxIcon::Error;
    expect(FailureBoxProblem({LoadResString(IDS_TRANSFER_ERROR), error, E}, false).empty(), "a transfer error passes");
    expect(FailureBoxProblem({LoadResString(IDS_TIMEOUT_6), error, E}, true).empty(), "a read time-out passes");
    expect(!FailureBoxProblem({LoadResString(IDS_UPDATE_COMPLETED), error, E}, false).empty(),
           "\"Version update completed.\" in an error box is refused");
    expect(!FailureBoxProblem({LoadResString(IDS_IN_PROGRESS), error, E}, false).empty(),
           "\"In Progress.\" is refused");
    expect(!FailureBoxProblem({LoadResString(IDS_TIMEOUT_6), error, E}, false).empty(),
           "a version check's time-out after an update is refused");
    expect(!FailureBoxProblem({LoadResString(IDS_SET_UPDATE_MODE), error, E}, true).empty(),
           "the update mode text after a version check is refused");
    expect(!FailureBoxProblem({LoadResString(IDS_TRANSFER_ERROR), texts::kVersionReportCaption, E}, false).empty(),
           "a failure under another caption is refused");
    expect(!FailureBoxProblem({LoadResString(IDS_TRANSFER_ERROR), error, UpdaterView::BoxIcon::Information}, false)
                .empty(),
           "a failure without the error icon is refused");
    std::printf("self-test: %d failed\n", failed);
    return failed == 0 ? 0 : 1;
}

// ---------------------------------------------------------------- the bench

// What one session of the dialog against the device looks like from outside.
class Bench {
public:
    Bench(sim::SimDevice& device, midi::VirtualMidiService::Completion mode)
        : m_device(device), m_service(mode) {
        Plug();
        m_core = std::make_unique<UpdaterCore>(m_service, m_feedback);
        m_core->StartReceiver();
    }
    ~Bench() {
        if (m_core) {
            m_core->OnDestroy();
            JoinThreads();
        }
    }
    // After a close: the session's threads have ended or are ending; a second
    // session in this process (the program's own end, in real use) starts only
    // once they are joined, as their last writes touch what the next one uses.
    void JoinThreads() {
        m_core->JoinReceiver();
        m_core->JoinWorkers();
    }
    void Plug() {
        m_attachment.reset();
        m_attachment = std::make_unique<sim::VirtualAttachment>(m_service, m_device, "MERQ TRV-62");
    }
    UpdaterCore& Core() { return *m_core; }
    testing_support::RecordingFeedback& Feedback() { return m_feedback; }
    midi::VirtualMidiService& Service() { return m_service; }
    void SendFromDevice(std::vector<uint8_t> bytes, int64_t delayMs) { m_device.SendRaw(std::move(bytes), delayMs); }
    void Start(bool versionCheck) {
        if (versionCheck) {
            m_core->OnVersionCheck(0, 0);
        } else {
            m_core->OnExecute(0, 0);
        }
    }
    bool WaitWorkers(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (!m_core->WorkersFinished()) {
            if (Clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

private:
    sim::SimDevice& m_device;
    midi::VirtualMidiService m_service;
    std::unique_ptr<sim::VirtualAttachment> m_attachment;
    testing_support::RecordingFeedback m_feedback;
    std::unique_ptr<UpdaterCore> m_core;
};

// Ends the process when a run does not end in time, after printing what replays
// it: a hang inside a run (a worker that never ends, a join that waits for it)
// would otherwise keep the process until the test driver kills it, silently.
class RunWatchdog {
public:
    // Each run gets `limit`, and none goes beyond `end` (the time the caller gives
    // the whole process), so that the report comes before the caller kills it.
    RunWatchdog(Clock::duration limit, Clock::time_point end)
        : m_limit(limit), m_end(end), m_thread([this] { Watch(); }) {}
    ~RunWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void Arm(std::string report) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_report = std::move(report);
        m_deadline = std::min(Clock::now() + m_limit, m_end);
        m_armed = true;
        m_wake.notify_all();
    }
    void Disarm() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = false;
        m_wake.notify_all();
    }

private:
    void Watch() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            if (!m_armed) {
                m_wake.wait_for(lock, std::chrono::seconds(1));
                continue;
            }
            const auto deadline = m_deadline;
            m_wake.wait_until(lock, deadline, [&] { return m_stop || !m_armed || m_deadline != deadline; });
            if (m_armed && !m_stop && m_deadline == deadline && Clock::now() >= deadline) {
                std::printf("HUNG: the run did not end within %.0f s%s\n%s",
                            std::chrono::duration<double>(m_limit).count(),
                            deadline == m_end ? " (or the time given to the whole campaign ran out)" : "",
                            m_report.c_str());
                std::fflush(stdout);
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    }

    const Clock::duration m_limit;
    const Clock::time_point m_end;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_armed = false;
    bool m_stop = false;
    Clock::time_point m_deadline;
    std::string m_report;
    std::thread m_thread;
};

// ---------------------------------------------------------------- one run

struct Outcome {
    std::string kind;                  // completed, report, error box text, closed
    std::vector<std::string> faults;   // broken invariants
};

// Each operation's deadline: far above the longest legitimate one (3 identity
// waits, 32 tries of a block, the 30 s waits), in program time.
Clock::duration OperationLimit() {
    return std::chrono::duration_cast<Clock::duration>(platform::Clock::Real(400000)) + std::chrono::seconds(20);
}

// What an operation started on `bench` showed, from `boxesBefore` and log frame
// `logFrom` on: empty when it completed (or reported the device's own versions),
// "failed" after a proper error box, else the broken rule.
std::string CheckOperation(Bench& bench, const sim::SimDevice& device, bool versionCheck, size_t boxesBefore,
                           size_t logFrom, const std::vector<uint8_t>& image, bool* succeeded) {
    *succeeded = false;
    bench.Service().WaitIdle(300000);  // what the host sent has reached the device
    const auto log = device.Log();
    const auto all = bench.Feedback().Boxes();
    const std::vector<Box> boxes(all.begin() + static_cast<std::ptrdiff_t>(std::min(boxesBefore, all.size())),
                                 all.end());
    if (bench.Core().Busy()) return "still busy after the operation ended";
    if (versionCheck) {
        for (size_t i = logFrom; i < log.size(); ++i) {
            if (log[i].kind == FrameKind::Begin || log[i].kind == FrameKind::Erase || log[i].kind == FrameKind::Write)
                return "the version check wrote to the device";
        }
        if (boxes.size() != 1) return "not exactly one box: " + std::to_string(boxes.size());
        if (boxes[0].caption == texts::kVersionReportCaption) {
            if (boxes[0].text != ExpectedReport(device)) return "report does not show the device's versions";
            *succeeded = true;
            return {};
        }
        return FailureBoxProblem(boxes[0], true);
    }
    const bool completed = bench.Feedback().Text(IDC_STATUS_TEXT) == LoadResString(IDS_UPDATE_COMPLETED);
    if (completed) {
        if (!boxes.empty()) return "a box beside \"completed\": " + boxes[0].text;
        if (!MainEqualsImage(device, image)) return "\"completed\" but MAIN differs from the image";
        if (const std::string p = EndFrameProblem(log, logFrom); !p.empty()) return "\"completed\", but " + p;
        if (bench.Feedback().Enabled(IDC_EXECUTE)) return "Execute enabled after \"completed\"";
        *succeeded = true;
        return {};
    }
    if (boxes.size() != 1) return "no \"completed\" and not exactly one box: " + std::to_string(boxes.size());
    if (std::string p = FailureBoxProblem(boxes[0], false); !p.empty()) return p;
    for (size_t i = logFrom; i < log.size(); ++i) {
        if (log[i].kind == FrameKind::End) return "an EndFrame after a failed update";
    }
    if (!bench.Feedback().Enabled(IDC_EXECUTE) || !bench.Feedback().Enabled(IDC_RESCAN))
        return "controls not restored after a failure";
    return {};
}

// The operation a user starts after a failure or a close: at once, while late
// answers of the run before may still come; when that one fails (with an error
// box), once more when the line is quiet, and that one must succeed.
void FollowUp(Bench& bench, sim::SimDevice& device, const Schedule& s, const std::vector<uint8_t>& image,
              const std::function<void(const std::string&)>& fail) {
    const bool update = s.followUpIsUpdate;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) bench.Service().WaitIdle(300000);
        const size_t boxesBefore = bench.Feedback().Boxes().size();
        const size_t logFrom = device.FrameCount();
        bench.Start(!update);
        if (!bench.WaitWorkers(OperationLimit())) {
            fail(attempt == 0 ? "the operation started at once hung" : "the operation on a quiet line hung");
            return;
        }
        bool succeeded = false;
        const std::string problem = CheckOperation(bench, device, !update, boxesBefore, logFrom, image, &succeeded);
        if (!problem.empty()) {
            fail((attempt == 0 ? "started at once: " : "on a quiet line: ") + problem);
            return;
        }
        if (succeeded) return;
        if (attempt == 1) fail("on a quiet line, a fault-free device: " + bench.Feedback().Boxes().back().text);
    }
}

Outcome RunOne(uint64_t seed, const Schedule& s, bool verbose) {
    Outcome o;
    auto fail = [&o](const std::string& what) { o.faults.push_back(what); };
    const std::vector<uint8_t> image = MainImage();
    sim::SimDevice device(s.config);
    const auto mode = (seed % 4 == 0) ? midi::VirtualMidiService::Completion::OnServiceThread
                                      : midi::VirtualMidiService::Completion::BeforeReturn;
    Bench bench(device, mode);

    for (const auto& [bytes, at] : s.deviceRequests) bench.SendFromDevice(bytes, at);
    bench.Start(s.versionCheck);

    bool closed = false;
    size_t framesAtClose = 0, boxesAtClose = 0;
    if (s.closeAtFrame) {
        const auto giveUp = Clock::now() + OperationLimit();
        while (device.FrameCount() < *s.closeAtFrame && !bench.Core().WorkersFinished() && Clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (!bench.Core().WorkersFinished()) {
            bench.Core().OnDestroy();
            // A box the worker raised before the close took effect is its own; none may follow.
            boxesAtClose = bench.Feedback().Boxes().size();
            bench.Service().WaitIdle(300000);  // frames sent before the close reach the device
            framesAtClose = device.FrameCount();
            closed = true;
        }
    }
    if (!bench.WaitWorkers(OperationLimit())) {
        fail("hang: the worker did not end");
        o.kind = "hang";
        return o;  // the watchdog reports it, should the bench's end wait for the worker
    }

    bench.Service().WaitIdle(300000);
    if (device.OverlappedRequests() > 0) {
        fail("stop-and-wait broken: a request went out before the previous answer");
        if (verbose) {
            const auto log = device.Log();
            for (size_t i = 0; i < log.size(); ++i) {
                if (!log[i].overlapped) continue;
                for (size_t j = i >= 4 ? i - 4 : 0; j <= i && j < log.size(); ++j)
                    std::printf("    frame %zu kind %d address %x%s\n", j, static_cast<int>(log[j].kind),
                                log[j].address, log[j].overlapped ? " overlapped" : "");
            }
        }
    }

    bool succeeded = false;
    if (closed) {
        o.kind = "closed";
        if (device.FrameCount() != framesAtClose) fail("a frame went out after the dialog closed");
        if (bench.Feedback().Boxes().size() != boxesAtClose) fail("a box appeared after the dialog closed");
    } else {
        const std::string problem = CheckOperation(bench, device, s.versionCheck, 0, 0, image, &succeeded);
        if (!problem.empty()) fail(problem);
        const auto boxes = bench.Feedback().Boxes();
        if (succeeded) {
            o.kind = s.versionCheck ? "report" : "completed";
        } else if (boxes.empty()) {
            o.kind = "silent";
        } else if (boxes.back().caption == texts::kVersionReportCaption) {
            o.kind = "wrong report";
        } else {
            o.kind = "error: " + boxes.back().text;
        }
        if (succeeded && s.mustNotComplete) fail("completed, though the device refused the last block for good");
    }

    // The user tries again, at once; the device has been plugged in again without faults.
    if ((closed || !succeeded) && o.faults.empty()) {
        device.ClearFaults();
        if (closed) {
            bench.JoinThreads();
            Bench again(device, mode);
            FollowUp(again, device, s, image, fail);
        } else {
            bench.Plug();  // in case it vanished
            FollowUp(bench, device, s, image, fail);
        }
    }
    // The whole run, the follow-ups too: only the frames of the device's exchange.
    for (const std::string& violation : device.ExchangeViolations()) fail("outside the exchange: " + violation);
    if (verbose && !o.faults.empty()) {
        for (const auto& f : device.Log())
            std::printf("    frame kind %d address %x%s\n", static_cast<int>(f.kind), f.address,
                        f.overlapped ? " overlapped" : "");
    }
    return o;
}

uint64_t TimeBase() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

int main(int argc, char** argv) {
    // Every line leaves at once: a process that is killed still shows its last seed.
#ifdef _WIN32
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // the C runtime there has no line buffering
#else
    std::setvbuf(stdout, nullptr, _IOLBF, 1 << 12);
#endif
    uint64_t first = 1;
    std::optional<uint64_t> count;
    std::optional<uint64_t> base;
    double scale = testclock::Fast(0.02);  // 0.1 in the Windows build, see time_scale.h
    bool verbose = false;
    bool schedulesOnly = false;
    std::optional<int64_t> watchdogMs;
    std::optional<double> giveUpAfterS;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
        if (arg == "--seeds") {
            count = std::strtoull(next(), nullptr, 10);
        } else if (arg == "--first") {
            first = std::strtoull(next(), nullptr, 10);
        } else if (arg == "--base") {
            base = std::strtoull(next(), nullptr, 10);
        } else if (arg == "--seed") {
            first = std::strtoull(next(), nullptr, 10);
            count = 1;
            verbose = true;
        } else if (arg == "--scale") {
            scale = std::strtod(next(), nullptr);
        } else if (arg == "--watchdog-ms") {
            watchdogMs = std::strtoll(next(), nullptr, 10);
        } else if (arg == "--give-up-after") {
            giveUpAfterS = std::strtod(next(), nullptr);
        } else if (arg == "--verbose") {
            verbose = true;
        } else if (arg == "--schedules") {
            schedulesOnly = true;
        } else if (arg == "--self-test") {
            return SelfTest();
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seeds N] [--first N] [--base B] [--seed N] [--scale F] [--watchdog-ms MS]\n"
                         "          [--give-up-after S] [--verbose] [--schedules] [--self-test]\n",
                         argv[0]);
            return 2;
        }
    }
    if (const char* env = std::getenv("TRV_CAMPAIGN_SEEDS"); env != nullptr && !(count && *count == 1))
        count = std::strtoull(env, nullptr, 10);
    if (const char* env = std::getenv("TRV_CAMPAIGN_BASE"); env != nullptr && !base)
        base = std::strtoull(env, nullptr, 10);
    const bool baseFromTime = !base;
    if (!base) base = TimeBase();
    if (!count) count = 300;
    platform::ScopedClockScale clockScale(scale);
    // A run's real time: a legitimate run takes a few seconds at most (its three
    // operations' time-outs at the clock's scale).
    const auto watchdog = std::chrono::duration_cast<Clock::duration>(std::chrono::milliseconds(watchdogMs.value_or(60000)));
    const auto end = giveUpAfterS ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(*giveUpAfterS))
                                  : Clock::time_point::max();
    std::printf("fault campaign: runs %llu..%llu, seed = base %llu%s + run, clock scale %.3f, watchdog %.0f s\n"
                "replay run N: %s --base %llu --first N --seeds 1 --verbose\n",
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + *count - 1),
                static_cast<unsigned long long>(*base), baseFromTime ? " (from the time)" : "", scale,
                std::chrono::duration<double>(watchdog).count(), argv[0], static_cast<unsigned long long>(*base));

    RunWatchdog dog(watchdog, end);
    std::map<std::string, int> outcomes;
    int failed = 0;
    const auto started = Clock::now();
    for (uint64_t run = first; run < first + *count; ++run) {
        const uint64_t seed = *base + run;
        const Schedule schedule = DrawSchedule(seed);
        char replay[512];
        std::snprintf(replay, sizeof replay, "run %llu (seed %llu); replay: %s --base %llu --first %llu --seeds 1 --verbose\n",
                      static_cast<unsigned long long>(run), static_cast<unsigned long long>(seed), argv[0],
                      static_cast<unsigned long long>(*base), static_cast<unsigned long long>(run));
        if (verbose || schedulesOnly) std::printf("%s%s", replay, schedule.text.c_str());
        if (schedulesOnly) continue;
        const auto runStart = Clock::now();
        dog.Arm(replay + schedule.text);
        const Outcome o = RunOne(seed, schedule, verbose);
        dog.Disarm();
        if (verbose)
            std::printf("  %s, %.2f s\n", o.kind.c_str(), std::chrono::duration<double>(Clock::now() - runStart).count());
        ++outcomes[o.kind];
        if (!o.faults.empty()) {
            ++failed;
            std::printf("FAILED %s%s", replay, schedule.text.c_str());
            for (const auto& f : o.faults) std::printf("  -> %s\n", f.c_str());
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("\noutcomes of %llu runs (base %llu, runs %llu..%llu, clock scale %.3f, %.1f s):\n",
                static_cast<unsigned long long>(*count), static_cast<unsigned long long>(*base),
                static_cast<unsigned long long>(first), static_cast<unsigned long long>(first + *count - 1), scale,
                seconds);
    for (const auto& [kind, n] : outcomes) std::printf("  %5d  %s\n", n, kind.c_str());
    std::printf("%llu passed, %d failed\n", static_cast<unsigned long long>(*count - static_cast<uint64_t>(failed)),
                failed);
    return failed == 0 ? 0 : 1;
}
