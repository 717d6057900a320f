// What trv-update prints of each operation, line for line, against the simulated
// device on the in-process service: the events as they come, then the line and
// the exit status that the command ends with. Rates and times left vary from run
// to run and are masked; every other byte is the command's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/cli/cli_feedback.h"
#include "app/cli/exit_codes.h"
#include "engine/updater_core.h"
#include "midi/virtual/virtual_midi_service.h"
#include "platform/clock.h"
#include "sim/sim_device.h"
#include "sim/virtual_attachment.h"

using sim::FaultRule;
using sim::FrameKind;
using sim::SimConfig;

namespace {

class CliRun {
public:
    // Each send is done before its call returns, unless `serviceThread`: a whole
    // update then takes seconds instead of a tenth.
    CliRun(CliFeedback::Style style, SimConfig config = {}, bool serviceThread = false)
        : m_stream(open_memstream(&m_buffer, &m_size)),
          m_feedback(style, m_stream),
          m_service(serviceThread ? midi::VirtualMidiService::Completion::OnServiceThread
                                  : midi::VirtualMidiService::Completion::BeforeReturn),
          m_device(std::move(config)),
          m_attachment(m_service, m_device, "MERQ TRV-62") {
        m_core = std::make_unique<UpdaterCore>(m_service, m_feedback);
        m_core->StartReceiver();
    }
    ~CliRun() {
        m_core.reset();
        // The device judges every host frame against its exchange.
        for (const std::string& violation : m_device.ExchangeViolations()) ADD_FAILURE() << "exchange violation: " << violation;
        std::fclose(m_stream);
        std::free(m_buffer);
    }

    // Runs one operation to its end and ends as the command does: the outcome's
    // line (or the versions), then its exit status.
    void Run(bool versionCheck, int outIndex = 0, int inIndex = 0) {
        if (versionCheck) {
            m_core->OnVersionCheck(outIndex, inIndex);
        } else {
            m_core->OnExecute(outIndex, inIndex);
        }
        Wait();
        End(versionCheck);
    }
    void Wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_core->WorkersFinished() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(m_core->WorkersFinished());
    }
    void End(bool versionCheck) {
        const auto outcome = m_feedback.LastOutcome();
        const ExitCode code = ExitCodeForOutcome(outcome);
        if (code != kExitCompleted) {
            m_feedback.Event("error", {{"message", OutcomeMessage(outcome)}, {"code", std::to_string(code)}});
        } else if (versionCheck) {
            m_feedback.VersionEvents();
        } else {
            m_feedback.Event("completed", {{"message", "Version update completed."}});
        }
        std::fprintf(m_stream, "exit %d\n", code);
    }

    // The run of `chars` just before (or after) each `mark`, replaced by `mask`.
    // (No std::regex: GCC 12 warns inside it at -O1 with the sanitizers.)
    static std::string MaskBefore(std::string text, const std::string& mark, const std::string& chars,
                                  const std::string& mask) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size())) {
            size_t start = at;
            while (start > 0 && chars.find(text[start - 1]) != std::string::npos) --start;
            if (start == at) continue;
            text.replace(start, at - start, mask);
            at = start + mask.size();
        }
        return text;
    }
    static std::string MaskAfter(std::string text, const std::string& mark, const std::string& chars,
                                 const std::string& mask) {
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size())) {
            const size_t start = at + mark.size();
            size_t end = start;
            while (end < text.size() && chars.find(text[end]) != std::string::npos) ++end;
            if (end > start) text.replace(start, end - start, mask);
        }
        return text;
    }

    // What was printed, with rates and times left masked.
    std::string Output() {
        std::fflush(m_stream);
        std::string text(m_buffer, m_size);
        text = MaskBefore(text, " KiB/s", "0123456789.", "#");
        text = MaskAfter(text, "\"bytes_per_s\":", "0123456789", "#");
        text = MaskBefore(text, " left", "0123456789:", "#:##");
        return text;
    }

    UpdaterCore& Core() { return *m_core; }
    sim::SimDevice& Device() { return m_device; }

private:
    char* m_buffer = nullptr;
    size_t m_size = 0;
    std::FILE* m_stream;
    CliFeedback m_feedback;
    midi::VirtualMidiService m_service;
    sim::SimDevice m_device;
    sim::VirtualAttachment m_attachment;
    std::unique_ptr<UpdaterCore> m_core;
};

FaultRule Silent(FrameKind kind, int64_t address, int times = 1) {
    return FaultRule{kind, address, 0, times, {}, 0, false, 0};
}

// An update's lines in the plain and terminal styles until its write begins.
const std::string kUntilTheWrite =
    "step  step: 0/2\n"
    "identity  family: 0x72  model: 7\n"
    "status  text: Erasing Flash memory.\n"
    "step  step: 1/2\n"
    "status  text: Erasing Flash memory.\n"
    "status  text: Erasing Flash memory.\n"
    "step  step: 2/2\n";

::testing::AssertionResult EndsWith(const std::string& text, const std::string& end) {
    if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the output:\n" << text << "\ndoes not end in:\n" << end;
}

TEST(CliOutput, CompletedUpdatePlain) {
    platform::ScopedClockScale fast(0.05);
    CliRun run(CliFeedback::Style::Plain);
    run.Run(false);
    const std::string out = run.Output();
    // The progress lines of the write: the first block at each tenth, and the last.
    std::string progress;
    for (int tenth = 0; tenth <= 10; ++tenth) {
        // The first position (a multiple of 256) whose percent is a multiple of 10.
        int bytes = 256;
        while (static_cast<int64_t>(bytes) * 100 / 262144 < tenth * 10) bytes += 256;
        progress += "progress  step: 2/2  " + std::to_string(bytes) + "/262144 bytes  # KiB/s\n";
    }
    EXPECT_EQ(out, kUntilTheWrite + progress +
                  "status  text: Version update completed.\n"
                  "completed  message: Version update completed.\n"
                  "exit 0\n");
}

TEST(CliOutput, CompletedUpdateJsonAndTerminal) {
    platform::ScopedClockScale fast(0.05);
    {
        CliRun run(CliFeedback::Style::Json);
        run.Run(false);
        const std::string out = run.Output();
        EXPECT_EQ(out.substr(0, out.find("{\"event\":\"progress\"")),
                  "{\"event\":\"step\",\"step\":\"0/2\"}\n"
                  "{\"event\":\"identity\",\"family\":\"0x72\",\"model\":\"7\"}\n"
                  "{\"event\":\"status\",\"text\":\"Erasing Flash memory.\"}\n"
                  "{\"event\":\"step\",\"step\":\"1/2\"}\n"
                  "{\"event\":\"status\",\"text\":\"Erasing Flash memory.\"}\n"
                  "{\"event\":\"status\",\"text\":\"Erasing Flash memory.\"}\n"
                  "{\"event\":\"step\",\"step\":\"2/2\"}\n");
        // One line per percent, 0 to 100.
        size_t lines = 0;
        for (size_t at = out.find("\"progress\""); at != std::string::npos; at = out.find("\"progress\"", at + 1)) ++lines;
        EXPECT_EQ(lines, 101u);
        EXPECT_NE(out.find("{\"event\":\"progress\",\"step\":\"2/2\",\"bytes\":256,\"total\":262144,\"bytes_per_s\":#}\n"),
                  std::string::npos);
        const std::string end =
            "{\"event\":\"progress\",\"step\":\"2/2\",\"bytes\":262144,\"total\":262144,\"bytes_per_s\":#}\n"
            "{\"event\":\"status\",\"text\":\"Version update completed.\"}\n"
            "{\"event\":\"completed\",\"message\":\"Version update completed.\"}\n"
            "exit 0\n";
        EXPECT_TRUE(EndsWith(out, end));
    }
    {
        CliRun run(CliFeedback::Style::Terminal);
        run.Run(false);
        const std::string out = run.Output();
        EXPECT_EQ(out.substr(0, out.find('\r')), kUntilTheWrite);
        const std::string end =
            "\r[##############################] 100%  step 2/2  262144/262144 bytes  # KiB/s  #:## left \n"
            "status  text: Version update completed.\n"
            "completed  message: Version update completed.\n"
            "exit 0\n";
        EXPECT_TRUE(EndsWith(out, end));
        EXPECT_NE(out.find("\r[..............................]   0%  step 2/2  256/262144 bytes  # KiB/s  #:## left "),
                  std::string::npos);
    }
}

TEST(CliOutput, VersionCheck) {
    platform::ScopedClockScale fast(0.05);
    SimConfig config;
    config.subVersion = "1.02";
    CliRun run(CliFeedback::Style::Json, config);
    // An erased first byte before bytes that are not: the bytes are shown as they came.
    run.Device().WriteFlash(sim::kMainStart + sim::kVersionOffset, {0xFF, '1', '.', '0'});
    run.Run(true);
    EXPECT_EQ(run.Output(),
              "{\"event\":\"identity\",\"family\":\"0x72\",\"model\":\"7\"}\n"
              "{\"event\":\"version\",\"area\":\"BOOT\",\"device\":\"1.00\",\"device_hex\":\"312e3030\",\"image\":\"\"}\n"
              "{\"event\":\"version\",\"area\":\"SUB\",\"device\":\"1.02\",\"device_hex\":\"312e3032\",\"image\":\"\"}\n"
              "{\"event\":\"version\",\"area\":\"MAIN\",\"device\":\"Erased\",\"device_hex\":\"ff312e30\","
              "\"image\":\"1.10\"}\n"
              "exit 0\n");
}

// Each way an operation ends without completing, in the plain style.
struct EndCase {
    const char* name;
    bool versionCheck;
    std::function<void(SimConfig&)> setup;
    const char* expected;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class CliFailure : public ::testing::TestWithParam<EndCase> {};

TEST_P(CliFailure, PrintsItsLinesAndExitStatus) {
    const EndCase& c = GetParam();
    platform::ScopedClockScale fast(0.02);
    SimConfig config;
    c.setup(config);
    CliRun run(CliFeedback::Style::Plain, config);
    run.Run(c.versionCheck);
    EXPECT_EQ(run.Output(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliFailure,
    ::testing::Values(
        EndCase{"IdentityNeverAnswered", false,
                [](SimConfig& c) { c.rules.push_back(Silent(FrameKind::IdentityRequest, -1, 3)); },
                "step  step: 0/2\n"
                "error  message: Time out error(1)  code: 7\n"
                "exit 7\n"},
        EndCase{"WrongModel", false, [](SimConfig& c) { c.modelCode = 8; },
                "step  step: 0/2\n"
                "identity  family: 0x72  model: 8\n"
                "error  message: Illegal device connected.  code: 5\n"
                "exit 5\n"},
        EndCase{"NotInUpdateMode", false, [](SimConfig& c) { c.inUpdateMode = false; },
                "step  step: 0/2\n"
                "identity  family: 0x72  model: 7\n"
                "status  text: Erasing Flash memory.\n"
                "error  message: Please set the Version update mode.  code: 6\n"
                "exit 6\n"},
        EndCase{"EraseNeverAnswered", false,
                [](SimConfig& c) { c.rules.push_back(Silent(FrameKind::Erase, 0x40000)); },
                "step  step: 0/2\n"
                "identity  family: 0x72  model: 7\n"
                "status  text: Erasing Flash memory.\n"
                "step  step: 1/2\n"
                "status  text: Erasing Flash memory.\n"
                "status  text: Erasing Flash memory.\n"
                "error  message: Time out error(3)  code: 7\n"
                "exit 7\n"},
        EndCase{"BlockRefused32Times", false,
                [](SimConfig& c) { c.rules.push_back(FaultRule{FrameKind::Write, 0x40100, 0, 32, {1}, 0, false, 0}); },
                "step  step: 0/2\n"
                "identity  family: 0x72  model: 7\n"
                "status  text: Erasing Flash memory.\n"
                "step  step: 1/2\n"
                "status  text: Erasing Flash memory.\n"
                "status  text: Erasing Flash memory.\n"
                "step  step: 2/2\n"
                "progress  step: 2/2  256/262144 bytes  # KiB/s\n"
                "error  message: Transfer error occurred.  code: 8\n"
                "exit 8\n"},
        EndCase{"CheckSubReadNeverAnswered", true,
                [](SimConfig& c) { c.rules.push_back(Silent(FrameKind::Read, 0xBFFE0)); },
                "identity  family: 0x72  model: 7\n"
                "error  message: Time out error(6)  code: 7\n"
                "exit 7\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A block whose first answer was lost goes again; the answers prove it, and
// nothing is read back: the write's last progress line is followed by the end.
TEST(CliOutput, ABlockSentAgainIsNotReadBack) {
    platform::ScopedClockScale fast(0.02);
    SimConfig config;
    config.rules.push_back(Silent(FrameKind::Write, 0x40100));
    CliRun run(CliFeedback::Style::Plain, config);
    run.Run(false);
    const std::string out = run.Output();
    const std::string end =
        "progress  step: 2/2  262144/262144 bytes  # KiB/s\n"
        "status  text: Version update completed.\n"
        "completed  message: Version update completed.\n"
        "exit 0\n";
    EXPECT_TRUE(EndsWith(out, end));
    EXPECT_EQ(run.Device().LogOf(FrameKind::Read).size(), 0u) << "nothing is read";
}

// A block's answer copied into the next block's wait, then a refusal: the counts
// cannot show whose answer was taken, and the update starts over from the
// identity request, which the command says in its own words.
TEST(CliOutput, AStartOverIsShown) {
    platform::ScopedClockScale fast(0.02);
    SimConfig config;
    FaultRule copied{FrameKind::Write, 0x40200, 0, 1, {sim::kNormalReply}, 0, false, 0};
    copied.copyAtRequest = 1;
    config.rules.push_back(copied);
    config.rules.push_back(FaultRule{FrameKind::Write, 0x40400, 0, 1, {1}, 0, false, 0});
    CliRun run(CliFeedback::Style::Plain, config);
    run.Run(false);
    const std::string out = run.Output();
    const std::string over =
        "progress  step: 2/2  256/262144 bytes  # KiB/s\n"
        "status  text: An answer was in doubt: starting over.\n" +
        kUntilTheWrite + "progress  step: 2/2  256/262144 bytes  # KiB/s\n";
    EXPECT_NE(out.find(kUntilTheWrite + over), std::string::npos) << out;
    EXPECT_TRUE(EndsWith(out, "completed  message: Version update completed.\nexit 0\n"));
    EXPECT_EQ(run.Device().LogOf(FrameKind::Begin).size(), 2u);
}

// The next operation waits for an answer the last one gave up on, and says so.
TEST(CliOutput, AWaitForALateAnswerIsShown) {
    platform::ScopedClockScale fast(0.05);
    SimConfig config;
    config.rules.push_back(FaultRule{FrameKind::Read, 0x3FFE0, 0, 1, {sim::kNormalReply}, 45000, false, 0});
    CliRun run(CliFeedback::Style::Plain, config);
    run.Run(true);
    run.Run(true);
    EXPECT_EQ(run.Output(),
              "identity  family: 0x72  model: 7\n"
              "error  message: Time out error(6)  code: 7\n"
              "exit 7\n"
              "status  text: Waiting for the device's late answer...\n"
              "identity  family: 0x72  model: 7\n"
              "version  area: BOOT  device: 1.00  device_hex: 312e3030  image: \n"
              "version  area: SUB  device: 1.00  device_hex: 312e3030  image: \n"
              "version  area: MAIN  device: 1.00  device_hex: 312e3030  image: 1.10\n"
              "exit 0\n");
}

TEST(CliOutput, PortsThatDoNotOpen) {
    CliRun run(CliFeedback::Style::Plain);
    run.Run(false, 5, 0);
    run.Run(true, 0, -1);
    EXPECT_EQ(run.Output(),
              "error  message: Can't open MIDI Out device.  code: 9\n"
              "exit 9\n"
              "error  message: Can't open MIDI In device.  code: 9\n"
              "exit 9\n");
}

TEST(CliOutput, InterruptedDuringTheWrite) {
    CliRun run(CliFeedback::Style::Plain, {}, /*serviceThread=*/true);
    run.Core().OnExecute(0, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (run.Device().LogOf(FrameKind::Write).size() < 10 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    run.Core().OnDestroy();
    run.Wait();
    run.End(false);
    const std::string out = run.Output();
    const std::string end =
        "error  message: Interrupted: the ports were closed and nothing more was sent to the device.  code: 10\n"
        "exit 10\n";
    EXPECT_TRUE(EndsWith(out, end));
}

}  // namespace
