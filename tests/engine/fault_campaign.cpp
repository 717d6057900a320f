// A randomized fault campaign: each seed draws a fault schedule for the simulated
// device (late, lost, duplicated, echoed and bursty replies, error statuses,
// requests of the device's own, a device that vanishes, a dialog closed at a
// random moment), runs a whole update or version check on the in-process
// service with the clock scaled, and checks what a user must be able to rely on:
//   - "Version update completed." only when the device's MAIN area equals the
//     image and one EndFrame followed the last block;
//   - otherwise one error box with a text of the string table, and the controls
//     of a failed operation; after a close, nothing more sent and no box;
//   - never a hang, never a request sent before the previous one was answered;
//   - a version report only with the device's own bytes;
//   - after a failure or a close, a second update on the same device completes.
//
//   fault_campaign [--seeds N] [--first S] [--seed S] [--scale F] [--verbose]
// A failing seed is printed with its schedule; --seed S replays it. The clock
// runs at 0.02 by default (0.1 on Windows); TRV_CAMPAIGN_SEEDS caps the seeds of
// one call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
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

constexpr uint32_t kMainAddress = 0x40000;
constexpr int kBlocks = 1024;

struct Schedule {
    bool versionCheck = false;
    sim::SimConfig config;
    std::vector<std::pair<std::vector<uint8_t>, int64_t>> deviceRequests;  // bytes, program ms from the start
    std::optional<int64_t> closeAfterMs;                                    // program ms from the start
    std::string text;                                                        // for the report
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
    const int what = d.Int(0, 9);
    char line[160];
    switch (what) {
        case 0:  // late: after the host's time-out, up to twice it
        case 1:
            rule.replies = {sim::kNormalReply};
            rule.delayMs = timeout + timeout / 20 + d.Int(0, static_cast<int>(timeout - timeout / 20));
            std::snprintf(line, sizeof line, "late %lld ms", static_cast<long long>(rule.delayMs));
            break;
        case 2:  // slow but in time
            rule.replies = {sim::kNormalReply};
            rule.delayMs = d.Int(0, static_cast<int>(timeout / 2));
            std::snprintf(line, sizeof line, "slow %lld ms", static_cast<long long>(rule.delayMs));
            break;
        case 3:  // lost
            rule.replies = {};
            std::snprintf(line, sizeof line, "lost");
            break;
        case 4: {  // an error status, now and then a second one later
            const int status = d.Pick<int>({1, 2, 3, 5, 11, 200, 255});
            rule.replies = {status};
            if (d.Chance(0.3)) {
                rule.replies.push_back(sim::kNormalReply);
                rule.intervalMs = d.Int(1, static_cast<int>(timeout / 2));
            }
            std::snprintf(line, sizeof line, "status %d%s", status, rule.replies.size() > 1 ? " then normal" : "");
            break;
        }
        case 5:  // duplicated at once
            rule.replies = {sim::kNormalReply, sim::kNormalReply};
            std::snprintf(line, sizeof line, "duplicated");
            break;
        case 6:  // held back until the next answer, which it then comes with
            rule.replies = {sim::kNormalReply};
            rule.holdUntilNext = true;
            std::snprintf(line, sizeof line, "held for a burst");
            break;
        case 7:  // a wrong read CRC, else late
            if (kind == FrameKind::Read) {
                rule.replies = {sim::kCorruptCrc};
                std::snprintf(line, sizeof line, "bad CRC");
            } else {
                rule.replies = {sim::kNormalReply};
                rule.delayMs = timeout + d.Int(0, static_cast<int>(timeout));
                std::snprintf(line, sizeof line, "late %lld ms", static_cast<long long>(rule.delayMs));
            }
            break;
        case 8:  // the error first, the success late
            rule.replies = {d.Pick<int>({1, 2}), sim::kNormalReply};
            rule.intervalMs = timeout + d.Int(0, static_cast<int>(timeout / 2));
            std::snprintf(line, sizeof line, "error, then normal %lld ms later",
                          static_cast<long long>(rule.intervalMs));
            break;
        default:  // the device vanishes (rarely), else lost
            if (d.Chance(0.3)) {
                rule.vanish = true;
                rule.times = 1;
                std::snprintf(line, sizeof line, "vanishes");
            } else {
                rule.replies = {};
                std::snprintf(line, sizeof line, "lost");
            }
            break;
    }
    char head[96];
    std::snprintf(head, sizeof head, "%s@%llx skip %d x%d: ", KindName(kind),
                  static_cast<unsigned long long>(rule.address), rule.skip, rule.times);
    text += std::string("  ") + head + line + "\n";
    return rule;
}

Schedule DrawSchedule(uint64_t seed) {
    Drawer d(seed);
    Schedule s;
    s.versionCheck = d.Chance(0.25);
    s.text = s.versionCheck ? "version check\n" : "update\n";
    if (d.Chance(0.04)) {
        s.config.modelCode = 8;
        s.text += "  model 8\n";
    }
    if (!s.versionCheck && d.Chance(0.04)) {
        s.config.inUpdateMode = false;
        s.text += "  not in update mode\n";
    }
    // The device answers after a small delay of its own, as over USB.
    s.config.replyDelayMs = d.Int(1, 8);
    s.text += "  answers after " + std::to_string(s.config.replyDelayMs) + " ms\n";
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
    if (!s.versionCheck && d.Chance(0.2)) {
        // A late answer followed by a refused block a little later.
        const int k = d.Int(0, kBlocks - 30);
        const int j = k + d.Int(1, 20);
        FaultRule late{FrameKind::Write, kMainAddress + 256 * k, 0, 1, {sim::kNormalReply}, d.Int(1050, 2000), false, 0};
        FaultRule refused{FrameKind::Write, kMainAddress + 256 * j, 0, 1, {d.Pick<int>({1, 2})}, 0, false, 0};
        s.config.rules.push_back(late);
        s.config.rules.push_back(refused);
        s.text += "  block " + std::to_string(k) + " answered " + std::to_string(late.delayMs) + " ms late, block " +
                  std::to_string(j) + " refused once\n";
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
            char line[64];
            std::snprintf(line, sizeof line, "  device request %02X %02X at %lld ms\n", bytes[1], bytes[4],
                          static_cast<long long>(at));
            s.text += line;
            s.deviceRequests.emplace_back(std::move(bytes), at);
        }
    }
    if (d.Chance(0.12)) {
        s.closeAfterMs = d.Int(0, 3000);
        s.text += "  dialog closed after " + std::to_string(*s.closeAfterMs) + " ms\n";
    }
    return s;
}

std::vector<uint8_t> MainImage() {
    ImageView view;
    if (!FindImage(IDR_IMAGE_MAIN, &view)) return {};
    return std::vector<uint8_t>(view.data, view.data + view.size);
}

bool IsStringTableText(const std::string& text) {
    for (int id = 101; id <= 119; ++id) {
        const char* s = LoadResString(id);
        if (s != nullptr && text == s) return true;
    }
    return false;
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
            m_core->JoinReceiver();
            m_core->JoinWorkers();
        }
    }
    void Plug() {
        m_attachment.reset();
        m_attachment = std::make_unique<sim::VirtualAttachment>(m_service, m_device, "MERQ TRV-62");
    }
    UpdaterCore& Core() { return *m_core; }
    testing_support::RecordingFeedback& Feedback() { return m_feedback; }
    midi::VirtualMidiService& Service() { return m_service; }
    void SendFromDevice(std::vector<uint8_t> bytes, int64_t delayMs) { m_device.SendRaw(std::move(bytes), delayMs); }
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

struct Outcome {
    std::string kind;                  // completed, report, error box text, closed
    std::vector<std::string> faults;   // broken invariants
};

bool MainEqualsImage(const sim::SimDevice& device, const std::vector<uint8_t>& image) {
    return device.ReadFlash(kMainAddress, static_cast<uint32_t>(image.size())) == image;
}

// Empty when exactly one EndFrame went out, after the last block; else what was seen.
std::string EndFrameProblem(const std::vector<sim::LoggedFrame>& log) {
    int ends = 0;
    size_t lastWrite = 0, endAt = 0;
    for (size_t i = 0; i < log.size(); ++i) {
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

Outcome RunOne(uint64_t seed, const Schedule& s, bool verbose) {
    Outcome o;
    auto fail = [&o](const std::string& what) { o.faults.push_back(what); };
    const std::vector<uint8_t> image = MainImage();
    sim::SimDevice device(s.config);
    const auto mode = (seed % 4 == 0) ? midi::VirtualMidiService::Completion::OnServiceThread
                                      : midi::VirtualMidiService::Completion::BeforeReturn;
    Bench bench(device, mode);
    // Each run's deadline: far above the longest legitimate run (3 identity waits,
    // 32 tries of a block, the 30 s waits), in program time.
    const auto limit = std::chrono::duration_cast<Clock::duration>(platform::Clock::Real(400000)) +
                       std::chrono::seconds(20);

    for (const auto& [bytes, at] : s.deviceRequests) bench.SendFromDevice(bytes, at);
    if (s.versionCheck) {
        bench.Core().OnVersionCheck(0, 0);
    } else {
        bench.Core().OnExecute(0, 0);
    }

    bool closed = false;
    size_t framesAtClose = 0, boxesAtClose = 0;
    if (s.closeAfterMs) {
        const auto closeAt = Clock::now() + platform::Clock::Real(*s.closeAfterMs);
        while (Clock::now() < closeAt && !bench.Core().WorkersFinished())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!bench.Core().WorkersFinished()) {
            boxesAtClose = bench.Feedback().Boxes().size();
            bench.Core().OnDestroy();
            bench.Service().WaitIdle(300000);  // frames sent before the close reach the device
            framesAtClose = device.Log().size();
            closed = true;
        }
    }
    if (!bench.WaitWorkers(limit)) {
        fail("hang: the worker did not end");
        bench.Core().OnDestroy();
        bench.WaitWorkers(std::chrono::seconds(30));
        o.kind = "hang";
        return o;
    }

    // What the host sent has reached the device before its log is read.
    bench.Service().WaitIdle(300000);
    const auto log = device.Log();
    const auto boxes = bench.Feedback().Boxes();
    const std::string status = bench.Feedback().Text(IDC_STATUS_TEXT);
    const bool completed = status == LoadResString(IDS_UPDATE_COMPLETED);
    if (device.OverlappedRequests() > 0) {
        fail("stop-and-wait broken: a request went out before the previous answer");
        if (verbose) {
            for (size_t i = 0; i < log.size(); ++i) {
                if (!log[i].overlapped) continue;
                for (size_t j = i >= 4 ? i - 4 : 0; j <= i && j < log.size(); ++j)
                    std::printf("    frame %zu kind %d address %x%s\n", j, static_cast<int>(log[j].kind),
                                log[j].address, log[j].overlapped ? " overlapped" : "");
            }
        }
    }

    if (closed) {
        o.kind = "closed";
        if (log.size() != framesAtClose) fail("a frame went out after the dialog closed");
        if (boxes.size() != boxesAtClose) fail("a box appeared after the dialog closed");
    } else if (s.versionCheck) {
        if (boxes.size() != 1) {
            fail("not exactly one box: " + std::to_string(boxes.size()));
        } else if (boxes[0].caption == texts::kVersionReportCaption) {
            o.kind = "report";
            if (boxes[0].text != ExpectedReport(device)) fail("report does not show the device's versions");
        } else {
            o.kind = "error: " + boxes[0].text;
            if (!IsStringTableText(boxes[0].text)) fail("error text not in the string table: " + boxes[0].text);
        }
        if (bench.Core().Busy()) fail("still busy after the version check");
        for (const auto& f : log) {
            if (f.kind == FrameKind::Begin || f.kind == FrameKind::Erase || f.kind == FrameKind::Write)
                fail("the version check wrote to the device");
        }
    } else if (completed) {
        o.kind = "completed";
        if (!boxes.empty()) fail("a box beside \"completed\": " + boxes[0].text);
        if (!MainEqualsImage(device, image)) fail("\"completed\" but MAIN differs from the image");
        if (const std::string p = EndFrameProblem(log); !p.empty()) fail("\"completed\", but " + p);
        if (bench.Feedback().Enabled(IDC_EXECUTE)) fail("Execute enabled after \"completed\"");
        if (bench.Core().Busy()) fail("still busy after \"completed\"");
    } else {
        if (boxes.size() != 1) {
            fail("no \"completed\" and not exactly one box: " + std::to_string(boxes.size()));
            o.kind = "silent";
        } else {
            o.kind = "error: " + boxes[0].text;
            if (!IsStringTableText(boxes[0].text)) fail("error text not in the string table: " + boxes[0].text);
        }
        for (const auto& f : log) {
            if (f.kind == FrameKind::End) fail("an EndFrame after a failed update");
        }
        if (!bench.Feedback().Enabled(IDC_EXECUTE) || !bench.Feedback().Enabled(IDC_RESCAN))
            fail("controls not restored after a failure");
        if (bench.Core().Busy()) fail("still busy after a failure");
    }

    // Recovery, as a user would try it: once the device has gone quiet, update again.
    const bool needsRecovery = closed || (!s.versionCheck && !completed);
    if (needsRecovery && o.faults.empty()) {
        device.ClearFaults();
        bench.Service().WaitIdle(300000);
        if (closed) {
            Bench again(device, mode);
            again.Core().OnExecute(0, 0);
            if (!again.WaitWorkers(limit)) {
                fail("recovery hung");
            } else if (again.Feedback().Text(IDC_STATUS_TEXT) != LoadResString(IDS_UPDATE_COMPLETED) ||
                       !MainEqualsImage(device, image)) {
                fail("recovery after a close did not complete");
            }
        } else {
            bench.Plug();  // plugged in again, in case it vanished
            const size_t boxesBefore = bench.Feedback().Boxes().size();
            bench.Core().OnExecute(0, 0);
            if (!bench.WaitWorkers(limit)) {
                fail("recovery hung");
            } else if (bench.Feedback().Text(IDC_STATUS_TEXT) != LoadResString(IDS_UPDATE_COMPLETED) ||
                       !MainEqualsImage(device, image) || bench.Feedback().Boxes().size() != boxesBefore) {
                const auto b = bench.Feedback().Boxes();
                fail("recovery did not complete" + (b.size() > boxesBefore ? ": " + b.back().text : std::string()));
                if (verbose) {
                    for (const auto& f : device.Log())
                        std::printf("    frame kind %d address %x%s\n", static_cast<int>(f.kind), f.address,
                                    f.overlapped ? " overlapped" : "");
                }
            }
        }
    }
    if (verbose) std::printf("seed %llu: %s\n", static_cast<unsigned long long>(seed), o.kind.c_str());
    return o;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t first = 1;
    uint64_t count = 300;
    double scale = testclock::Fast(0.02);  // 0.1 in the Windows build, see time_scale.h
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : "0"; };
        if (arg == "--seeds") {
            count = std::strtoull(next(), nullptr, 10);
        } else if (arg == "--first") {
            first = std::strtoull(next(), nullptr, 10);
        } else if (arg == "--seed") {
            first = std::strtoull(next(), nullptr, 10);
            count = 1;
            verbose = true;
        } else if (arg == "--scale") {
            scale = std::strtod(next(), nullptr);
        } else if (arg == "--verbose") {
            verbose = true;
        } else {
            std::fprintf(stderr, "usage: %s [--seeds N] [--first S] [--seed S] [--scale F] [--verbose]\n", argv[0]);
            return 2;
        }
    }
    // Slower builds (sanitizers) run fewer seeds of each slice.
    if (const char* env = std::getenv("TRV_CAMPAIGN_SEEDS"); env != nullptr && count > 1)
        count = std::min<uint64_t>(count, std::strtoull(env, nullptr, 10));
    platform::ScopedClockScale clockScale(scale);
    std::map<std::string, int> outcomes;
    int failed = 0;
    const auto started = Clock::now();
    for (uint64_t seed = first; seed < first + count; ++seed) {
        const Schedule schedule = DrawSchedule(seed);
        const auto runStart = Clock::now();
        const Outcome o = RunOne(seed, schedule, verbose);
        if (verbose)
            std::printf("  %.2f s\n", std::chrono::duration<double>(Clock::now() - runStart).count());
        ++outcomes[o.kind];
        if (!o.faults.empty()) {
            ++failed;
            std::printf("FAILED seed %llu (replay: --seed %llu)\n%s", static_cast<unsigned long long>(seed),
                        static_cast<unsigned long long>(seed), schedule.text.c_str());
            for (const auto& f : o.faults) std::printf("  -> %s\n", f.c_str());
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::printf("\noutcomes of %llu runs (seeds %llu..%llu, clock scale %.3f, %.1f s):\n",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(first),
                static_cast<unsigned long long>(first + count - 1), scale, seconds);
    for (const auto& [kind, n] : outcomes) std::printf("  %5d  %s\n", n, kind.c_str());
    std::printf("%llu passed, %d failed\n", static_cast<unsigned long long>(count - static_cast<uint64_t>(failed)),
                failed);
    return failed == 0 ? 0 : 1;
}
