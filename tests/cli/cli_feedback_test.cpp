// What trv-update prints of one unit's job, line for line, against the
// simulated device on the in-process service: the unit found, its identity and
// versions, the update's statuses and progress, and the end with its exit
// status, as people (a terminal, a log) and scripts (JSON) get them. Rates and
// times vary from run to run and are masked; every other byte is the command's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "app/cli/cli_feedback.h"
#include "app/cli/exit_codes.h"
#include "app/cli/json_reader.h"
#include "app/cli/text_table.h"
#include "app/cli/unit_job.h"
#include "app/cli/units.h"
#include "engine/updater_core.h"
#include "midi/virtual/virtual_midi_service.h"
#include "platform/clock.h"
#include "sim/sim_device.h"
#include "sim/virtual_attachment.h"

using sim::FaultRule;
using sim::FrameKind;
using sim::SimConfig;

namespace {

// The history goes to a folder of the test's own.
class StateFolder {
public:
    StateFolder() {
        char pattern[] = "/tmp/trv-cli-state-XXXXXX";
        m_path = mkdtemp(pattern);
        setenv("XDG_STATE_HOME", m_path.c_str(), 1);
    }
    ~StateFolder() { std::filesystem::remove_all(m_path); }
    std::string History() const { return m_path + "/trv-updater/history.jsonl"; }
    std::string Path() const { return m_path; }

private:
    std::string m_path;
};

class CliRun {
public:
    // Each send is done before its call returns, unless `serviceThread`: a whole
    // update then takes seconds instead of a tenth.
    CliRun(CliFeedback::Style style, SimConfig config = {}, bool serviceThread = false, int width = 0)
        : m_stream(open_memstream(&m_buffer, &m_size)),
          m_feedback(style, m_stream, width),
          m_service(serviceThread ? midi::VirtualMidiService::Completion::OnServiceThread
                                  : midi::VirtualMidiService::Completion::BeforeReturn),
          m_device(std::move(config)),
          m_attachment(m_service, m_device, "MERQ TRV-62") {
        m_core = std::make_unique<UpdaterCore>(m_service, m_feedback);
        const UnitScan scan = ScanUnits(m_service, m_core->m_midiOut, m_core->m_midiIn);
        if (!scan.units.empty()) m_unit = scan.units.front();
    }
    ~CliRun() {
        m_core.reset();
        // The device judges every host frame against its exchange.
        for (const std::string& violation : m_device.ExchangeViolations()) ADD_FAILURE() << "exchange violation: " << violation;
        std::fclose(m_stream);
        std::free(m_buffer);
    }

    // Runs the job to its end as the command does; its exit status ends the output.
    int Run(bool update, bool reinstall = false) {
        UnitJob job;
        job.update = update;
        job.reinstall = reinstall;
        const UnitEnd end = RunUnitJob(*m_core, m_feedback, m_unit, job);
        std::fprintf(m_stream, "exit %d\n", end.code);
        return end.code;
    }

    // The port is done with a message before the service thread hands it to the
    // device, so the job can end before the device has its end frame: waits for
    // `count` frames of `kind` at the device, 5 s at most.
    bool DeviceHas(FrameKind kind, size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (Device().LogOf(kind).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }

    std::string Raw() {
        std::fflush(m_stream);
        return std::string(m_buffer, m_size);
    }
    // What was printed, with rates and times masked.
    std::string Output() {
        std::string text = Raw();
        text = Mask(text, " KiB/s", "0123456789.", "#", true);
        text = Mask(text, "\"bytes_per_s\":", "0123456789", "#", false);
        text = Mask(text, "\"seconds\":", "0123456789.", "#", false);
        text = Mask(text, " s).", "0123456789.", "#", true);
        text = Mask(text, " left", "0123456789:", "#:##", true);
        return text;
    }
    // The run of `chars` right before (or after) each `mark` becomes `with`.
    static std::string Mask(const std::string& text, const std::string& mark, const std::string& chars,
                            const std::string& with, bool before) {
        std::string out;
        size_t done = 0;
        for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + mark.size())) {
            size_t start = at, end = at + mark.size();
            if (before) {
                while (start > done && chars.find(text[start - 1]) != std::string::npos) --start;
                if (start == at) continue;
                out += text.substr(done, start - done) + with + mark;
            } else {
                size_t stop = end;
                while (stop < text.size() && chars.find(text[stop]) != std::string::npos) ++stop;
                if (stop == end) continue;
                out += text.substr(done, end - done) + with;
                end = stop;
            }
            done = end;
        }
        return out + text.substr(done);
    }

    UpdaterCore& Core() { return *m_core; }
    sim::SimDevice& Device() { return m_device; }
    Unit& TheUnit() { return m_unit; }

private:
    char* m_buffer = nullptr;
    size_t m_size = 0;
    std::FILE* m_stream;
    CliFeedback m_feedback;
    midi::VirtualMidiService m_service;
    sim::SimDevice m_device;
    sim::VirtualAttachment m_attachment;
    std::unique_ptr<UpdaterCore> m_core;
    Unit m_unit;
};

FaultRule Silent(FrameKind kind, int64_t address, int times = 1) {
    return FaultRule{kind, address, 0, times, {}, 0, false, 0};
}

const std::string kLooked =
    "Unit port:MERQ TRV-62, \"MERQ TRV-62\" (ports \"MERQ TRV-62\" and \"MERQ TRV-62\").\n"
    "The unit answers as family 0x72, model 7.\n"
    "Area  On the unit  This program writes\n"
    "BOOT  1.00         (left as it is)\n"
    "SUB   1.00         (left as it is)\n"
    "MAIN  1.00         1.10\n";

::testing::AssertionResult EndsWith(const std::string& text, const std::string& end) {
    if (text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the output:\n" << text << "\ndoes not end in:\n" << end;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    return lines;
}

TEST(CliOutput, CompletedUpdateInSentences) {
    StateFolder state;
    platform::ScopedClockScale fast(0.05);
    CliRun run(CliFeedback::Style::Plain);
    EXPECT_EQ(run.Run(true), 0);
    // The write's progress at each tenth, and its last block.
    std::string progress;
    for (int tenth = 0; tenth <= 10; ++tenth) {
        int bytes = 256;
        while (static_cast<int64_t>(bytes) * 100 / 262144 < tenth * 10) bytes += 256;
        progress += "Writing MAIN: " + std::to_string(tenth * 10) + "%, " + std::to_string(bytes / 1024) +
                    " of 256 KiB (# KiB/s).\n";
    }
    EXPECT_EQ(run.Output(), kLooked + "Erasing Flash memory.\n" + progress +
                                "Version update completed. MAIN is now 1.10 (# s).\n"
                                "exit 0\n");
}

// Every line is one JSON object, and a key has one type in every event.
TEST(CliOutput, CompletedUpdateInJson) {
    StateFolder state;
    platform::ScopedClockScale fast(0.05);
    CliRun run(CliFeedback::Style::Json);
    EXPECT_EQ(run.Run(true), 0);
    const std::string out = run.Output();
    const std::string unit = "\"unit\":\"port:MERQ TRV-62\"";
    EXPECT_EQ(out.substr(0, out.find("{\"event\":\"step\",\"unit\":\"port:MERQ TRV-62\",\"step\":1")),
              "{\"event\":\"found\"," + unit + ",\"name\":\"MERQ TRV-62\",\"instance\":1,\"out\":\"MERQ TRV-62\","
              "\"in\":\"MERQ TRV-62\"}\n"
              "{\"event\":\"identity\"," + unit + ",\"family\":114,\"model\":7}\n"
              "{\"event\":\"version\"," + unit + ",\"area\":\"BOOT\",\"device\":\"1.00\",\"device_hex\":\"312e3030\",\"image\":\"\"}\n"
              "{\"event\":\"version\"," + unit + ",\"area\":\"SUB\",\"device\":\"1.00\",\"device_hex\":\"312e3030\",\"image\":\"\"}\n"
              "{\"event\":\"version\"," + unit + ",\"area\":\"MAIN\",\"device\":\"1.00\",\"device_hex\":\"312e3030\",\"image\":\"1.10\"}\n"
              "{\"event\":\"step\"," + unit + ",\"step\":0,\"steps\":2}\n"
              "{\"event\":\"identity\"," + unit + ",\"family\":114,\"model\":7}\n"
              "{\"event\":\"status\"," + unit + ",\"status\":\"erasing\",\"text\":\"Erasing Flash memory.\"}\n");
    size_t progressLines = 0;
    for (size_t at = out.find("\"progress\""); at != std::string::npos; at = out.find("\"progress\"", at + 1)) ++progressLines;
    EXPECT_EQ(progressLines, 101u) << "one per percent, 0 to 100";
    EXPECT_TRUE(EndsWith(out, "{\"event\":\"progress\"," + unit + ",\"step\":2,\"steps\":2,\"area\":\"MAIN\",\"bytes\":262144,"
                              "\"total\":262144,\"bytes_per_s\":#}\n"
                              "{\"event\":\"completed\"," + unit + ",\"message\":\"Version update completed.\",\"seconds\":#}\n"
                              "exit 0\n"));
    std::map<std::string, JsonValue::Type> types;
    for (const std::string& line : Lines(run.Raw())) {
        if (line.rfind("exit ", 0) == 0) continue;
        const std::optional<JsonValue> event = ParseJson(line);
        ASSERT_TRUE(event && event->type == JsonValue::Type::Object) << line;
        for (const auto& [key, value] : event->members) {
            const auto known = types.emplace(key, value.type);
            EXPECT_EQ(known.first->second, value.type) << "\"" << key << "\" changes its type in " << line;
        }
    }
}

// On a terminal the bar redraws in place and fits the terminal: no line of it
// is wider than the terminal (it would wrap and scroll).
TEST(CliOutput, TheProgressBarFitsTheTerminal) {
    StateFolder state;
    platform::ScopedClockScale fast(0.05);
    for (const int width : {40, 60, 120}) {
        CliRun run(CliFeedback::Style::Terminal, {}, false, width);
        EXPECT_EQ(run.Run(true), 0);
        const std::string out = run.Output();
        const size_t first = out.find('\r');
        ASSERT_NE(first, std::string::npos);
        EXPECT_EQ(out.substr(0, first), kLooked + "Erasing Flash memory.\n");
        const std::string bar = out.substr(first, out.find('\n', first) - first);
        size_t redraws = 0;
        for (size_t at = 0; (at = bar.find('\r', at)) != std::string::npos; ++at) {
            const size_t next = bar.find('\r', at + 1);
            std::string drawn = bar.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
            ASSERT_EQ(drawn.substr(drawn.size() - 3), "\033[K");
            drawn.resize(drawn.size() - 3);
            EXPECT_LT(DisplayWidth(drawn), static_cast<size_t>(width)) << drawn;
            EXPECT_EQ(drawn.rfind("Writing MAIN [", 0), 0u) << drawn;
            ++redraws;
        }
        EXPECT_EQ(redraws, 101u);
        EXPECT_NE(bar.find(" 100%"), std::string::npos);
        EXPECT_TRUE(EndsWith(out, "\nVersion update completed. MAIN is now 1.10 (# s).\nexit 0\n"));
    }
}

TEST(CliOutput, VersionCheck) {
    platform::ScopedClockScale fast(0.05);
    SimConfig config;
    config.subVersion = "1.02";
    CliRun run(CliFeedback::Style::Json, config);
    // An erased first byte before bytes that are not: the bytes are shown as they came.
    run.Device().WriteFlash(sim::kMainStart + sim::kVersionOffset, {0xFF, '1', '.', '0'});
    EXPECT_EQ(run.Run(false), 0);
    const std::string unit = "\"unit\":\"port:MERQ TRV-62\"";
    const std::string out = run.Output();
    EXPECT_EQ(out.substr(out.find("{\"event\":\"identity\"")),
              "{\"event\":\"identity\"," + unit + ",\"family\":114,\"model\":7}\n"
              "{\"event\":\"version\"," + unit + ",\"area\":\"BOOT\",\"device\":\"1.00\",\"device_hex\":\"312e3030\",\"image\":\"\"}\n"
              "{\"event\":\"version\"," + unit + ",\"area\":\"SUB\",\"device\":\"1.02\",\"device_hex\":\"312e3032\",\"image\":\"\"}\n"
              "{\"event\":\"version\"," + unit + ",\"area\":\"MAIN\",\"device\":\"Erased\",\"device_hex\":\"ff312e30\","
              "\"image\":\"1.10\"}\n"
              "exit 0\n");
}

// A unit that has the image's versions already is left alone, unless asked:
// nothing but the version check's exchange goes out.
TEST(CliOutput, AUnitUpToDateIsLeftAloneUnlessReinstalled) {
    StateFolder state;
    platform::ScopedClockScale fast(0.05);
    SimConfig config;
    config.mainVersion = "1.10";
    CliRun run(CliFeedback::Style::Plain, config);
    EXPECT_EQ(run.Run(true), 0);
    EXPECT_TRUE(EndsWith(run.Output(), "MAIN  1.10         1.10\n"
                                       "The unit has MAIN 1.10 already: nothing to do (--reinstall writes it again).\n"
                                       "exit 0\n"));
    EXPECT_TRUE(run.Device().LogOf(FrameKind::Begin).empty());
    EXPECT_TRUE(run.Device().LogOf(FrameKind::Erase).empty());
    EXPECT_EQ(run.Run(true, /*reinstall=*/true), 0);
    EXPECT_TRUE(run.DeviceHas(FrameKind::End, 1));
    EXPECT_EQ(run.Device().LogOf(FrameKind::End).size(), 1u);
}

// Each way a job ends without completing, with its exit status: each row of
// the table of failures, in the words people read.
struct EndCase {
    const char* name;
    bool update;
    std::function<void(SimConfig&)> setup;
    int status;
    std::string expected;  // after the unit's line
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class CliFailure : public ::testing::TestWithParam<EndCase> {};

TEST_P(CliFailure, SaysWhatHappenedAndEndsWithItsStatus) {
    StateFolder state;
    const EndCase& c = GetParam();
    platform::ScopedClockScale fast(0.02);
    SimConfig config;
    c.setup(config);
    CliRun run(CliFeedback::Style::Plain, config);
    EXPECT_EQ(run.Run(c.update), c.status);
    std::string out = run.Output();
    out = out.substr(out.find('\n') + 1);
    EXPECT_EQ(out, c.expected);
}

const std::string kIncomplete =
    "MAIN is incomplete: it was erased and not written to its end. Running the update again restores it: trv-update "
    "update --device 'port:MERQ TRV-62'\n";
const std::string kAnswered = "The unit answers as family 0x72, model 7.\n";
const std::string kVersions =
    "Area  On the unit  This program writes\n"
    "BOOT  1.00         (left as it is)\n"
    "SUB   1.00         (left as it is)\n"
    "MAIN  1.00         1.10\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CliFailure,
    ::testing::Values(
        EndCase{"IdentityNeverAnswered", true,
                [](SimConfig& c) { c.rules.push_back(Silent(FrameKind::IdentityRequest, -1, 3)); }, 7,
                "Time out error(1): the device did not answer the identity request, sent 3 times, 10 s each.\n"
                "exit 7\n"},
        EndCase{"WrongModel", true, [](SimConfig& c) { c.modelCode = 8; }, 5,
                "The unit answers as family 0x72, model 8.\n"
                "Illegal device connected.\n"
                "exit 5\n"},
        EndCase{"NotInUpdateMode", true, [](SimConfig& c) { c.inUpdateMode = false; }, 6,
                (kAnswered + kVersions +
                 "Erasing Flash memory.\n"
                 "Please set the Version update mode.\n"
                 "exit 6\n")},
        EndCase{"BeginNeverAnswered", true, [](SimConfig& c) { c.rules.push_back(Silent(FrameKind::Begin, -1)); }, 7,
                (kAnswered + kVersions +
                 "Erasing Flash memory.\n"
                 "Time out error(2): the device did not answer the start of the update within 30 s.\n"
                 "exit 7\n")},
        EndCase{"EraseNeverAnswered", true, [](SimConfig& c) { c.rules.push_back(Silent(FrameKind::Erase, 0x40000)); },
                7,
                (kAnswered + kVersions +
                 "Erasing Flash memory.\n"
                 "Time out error(3): the device did not answer the erase of MAIN within 30 s.\n" + kIncomplete +
                 "exit 7\n")},
        EndCase{"BlockNeverAnswered", true,
                [](SimConfig& c) { c.rules.push_back(Silent(FrameKind::Write, 0x40100, 32)); }, 7,
                (kAnswered + kVersions +
                 "Erasing Flash memory.\n"
                 "Writing MAIN: 0%, 0 of 256 KiB (# KiB/s).\n"
                 "Time out error(4): the device did not answer the block at offset 256 of 262144 (0 KiB written) "
                 "within 1 s, sent 32 times.\n" + kIncomplete +
                 "exit 7\n")},
        EndCase{"BlockRefused32Times", true,
                [](SimConfig& c) { c.rules.push_back(FaultRule{FrameKind::Write, 0x40100, 0, 32, {1}, 0, false, 0}); },
                8,
                (kAnswered + kVersions +
                 "Erasing Flash memory.\n"
                 "Writing MAIN: 0%, 0 of 256 KiB (# KiB/s).\n"
                 "Transfer error occurred.\n" + kIncomplete +
                 "exit 8\n")},
        EndCase{"CheckSubReadNeverAnswered", false,
                [](SimConfig& c) { c.rules.push_back(Silent(FrameKind::Read, 0xBFFE0)); }, 7,
                "The unit answers as family 0x72, model 7.\n"
                "Time out error(6): the device did not answer a read of a version field within 30 s.\n"
                "exit 7\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A block whose first answer was lost goes again; the answers prove it, and
// nothing is read back: the write's last progress line is followed by the end.
TEST(CliOutput, ABlockSentAgainIsNotReadBack) {
    StateFolder state;
    platform::ScopedClockScale fast(0.02);
    SimConfig config;
    config.rules.push_back(Silent(FrameKind::Write, 0x40100));
    CliRun run(CliFeedback::Style::Plain, config);
    EXPECT_EQ(run.Run(true), 0);
    EXPECT_TRUE(EndsWith(run.Output(), "Writing MAIN: 100%, 256 of 256 KiB (# KiB/s).\n"
                                       "Version update completed. MAIN is now 1.10 (# s).\n"
                                       "exit 0\n"));
    bool began = false;
    for (const sim::LoggedFrame& frame : run.Device().Log()) {
        began = began || frame.kind == FrameKind::Begin;
        EXPECT_FALSE(began && frame.kind == FrameKind::Read) << "read at 0x" << std::hex << frame.address;
    }
}

// A block's answer copied into the next block's wait, then a refusal: the counts
// cannot show whose answer was taken, and the update starts over from the
// identity request, which the command says in its own words (and erases again).
TEST(CliOutput, AStartOverIsShown) {
    StateFolder state;
    platform::ScopedClockScale fast(0.02);
    SimConfig config;
    FaultRule copied{FrameKind::Write, 0x40200, 0, 1, {sim::kNormalReply}, 0, false, 0};
    copied.copyAtRequest = 1;
    config.rules.push_back(copied);
    config.rules.push_back(FaultRule{FrameKind::Write, 0x40400, 0, 1, {1}, 0, false, 0});
    CliRun run(CliFeedback::Style::Plain, config);
    EXPECT_EQ(run.Run(true), 0);
    const std::string out = run.Output();
    EXPECT_NE(out.find("Writing MAIN: 0%, 0 of 256 KiB (# KiB/s).\n"
                       "An answer was in doubt: starting over.\n"
                       "Erasing Flash memory.\n"
                       "Writing MAIN: 0%, 0 of 256 KiB (# KiB/s).\n"),
              std::string::npos)
        << out;
    EXPECT_TRUE(EndsWith(out, "Version update completed. MAIN is now 1.10 (# s).\nexit 0\n"));
    EXPECT_EQ(run.Device().LogOf(FrameKind::Begin).size(), 2u);
}

// The next operation waits for an answer the last one gave up on, and says so.
TEST(CliOutput, AWaitForALateAnswerIsShown) {
    platform::ScopedClockScale fast(0.05);
    SimConfig config;
    config.rules.push_back(FaultRule{FrameKind::Read, 0x3FFE0, 0, 1, {sim::kNormalReply}, 45000, false, 0});
    CliRun run(CliFeedback::Style::Plain, config);
    EXPECT_EQ(run.Run(false), 7);
    EXPECT_EQ(run.Run(false), 0);
    const std::string unit = "Unit port:MERQ TRV-62, \"MERQ TRV-62\" (ports \"MERQ TRV-62\" and \"MERQ TRV-62\").\n";
    EXPECT_EQ(run.Output(), unit + kAnswered +
                                "Time out error(6): the device did not answer a read of a version field within 30 s.\n"
                                "exit 7\n" +
                                unit + "Waiting for the device's late answer...\n" + kVersions + "exit 0\n");
}

TEST(CliOutput, InterruptedDuringTheWrite) {
    StateFolder state;
    CliRun run(CliFeedback::Style::Plain, {}, /*serviceThread=*/true);
    std::thread closer([&run] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (run.Device().LogOf(FrameKind::Write).size() < 10 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        run.Core().OnDestroy();
    });
    EXPECT_EQ(run.Run(true), 10);
    closer.join();
    EXPECT_TRUE(EndsWith(run.Output(), "Interrupted: the ports were closed and nothing more was sent to the device.\n" +
                                           kIncomplete + "exit 10\n"));
    EXPECT_TRUE(run.Device().LogOf(FrameKind::End).empty());
}

// Ports that do not open, or that another updater holds, end as their rows say.
TEST(CliOutput, PortsThatDoNotOpenOrAreInUse) {
    StateFolder state;
    {
        CliRun run(CliFeedback::Style::Plain);
        run.TheUnit().outIndex = 5;  // gone since the scan
        EXPECT_EQ(run.Run(false), 9);
        EXPECT_TRUE(EndsWith(run.Output(), "Can't open MIDI Out device. The MIDI system answered that the port is no "
                                           "longer there.\nexit 9\n"));
    }
    {
        CliRun run(CliFeedback::Style::Plain);
        run.TheUnit().inUse = true;
        EXPECT_EQ(run.Run(true), 14);
        EXPECT_TRUE(EndsWith(run.Output(), "The unit is in use by another updater.\nexit 14\n"));
    }
}

// The history: one line per update, versions before and after, in a file only
// its user may read; a link planted in its place is never followed.
TEST(CliHistory, OneLinePerUpdateInAFileOfTheUsersOwn) {
    StateFolder state;
    platform::ScopedClockScale fast(0.05);
    {
        CliRun run(CliFeedback::Style::Json);
        EXPECT_EQ(run.Run(true), 0);
        EXPECT_EQ(run.Run(true), 0);  // up to date now: skipped, and recorded so
    }
    std::ifstream file(state.History());
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    const JsonValue first = ParseJson(lines[0]).value();
    EXPECT_EQ(first.String("unit"), "port:MERQ TRV-62");
    EXPECT_EQ(first.String("result"), "completed");
    EXPECT_EQ(first.Number("code", -1), 0);
    EXPECT_EQ(first.Number("family"), 0x72);
    EXPECT_EQ(first.Member("before")->String("MAIN"), "1.00");
    EXPECT_EQ(first.Member("after")->String("MAIN"), "1.10");
    EXPECT_EQ(first.Member("after")->String("BOOT"), "1.00");
    EXPECT_GT(first.Number("seconds"), 0);
    EXPECT_EQ(ParseJson(lines[1])->String("result"), "skipped");
    struct stat info {};
    ASSERT_EQ(stat(state.History().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A link in the file's place: the update runs, its line is not written through it.
    const std::string elsewhere = state.Path() + "/elsewhere";
    { std::ofstream(elsewhere) << ""; }
    std::filesystem::remove(state.History());
    std::filesystem::create_symlink(elsewhere, state.History());
    {
        CliRun run(CliFeedback::Style::Json);
        EXPECT_EQ(run.Run(false), 0);
        SimConfig config;
        config.mainVersion = "1.10";
        CliRun update(CliFeedback::Style::Json, config);
        EXPECT_EQ(update.Run(true), 0);
    }
    EXPECT_EQ(std::filesystem::file_size(elsewhere), 0u) << "written through a link";
}

}  // namespace
