// The history file as the user's other programs (and a full disk) may leave
// it: only a regular file of the user's own is read or written, and no
// command waits on what is planted in its place; a line the disk took only in
// part is taken back, so that the next record is a line of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/cli/history.h"
#include "app/cli/json_reader.h"

namespace {

class History : public ::testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/trv-history-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_state = folder;
        setenv("XDG_STATE_HOME", m_state.c_str(), 1);
        std::filesystem::create_directory(m_state + "/trv-updater");
        chmod((m_state + "/trv-updater").c_str(), 0700);
        m_file = m_state + "/trv-updater/history.jsonl";
        // A command that waits where it must not ends the test, not the run.
        alarm(20);
    }
    void TearDown() override {
        alarm(0);
        std::filesystem::remove_all(m_state);
    }

    static HistoryRecord Record(const std::string& unit) {
        HistoryRecord record;
        record.time = "2026-01-03T12:00:00Z";
        record.unit = unit;
        record.result = "completed";
        return record;
    }

    std::string m_state, m_file;
};

TEST_F(History, OnlyARegularFileOfTheUsersOwnAndNothingWaitsOnAnother) {
    struct Case {
        const char* what;
        void (*plant)(const std::string& file, const std::string& state);
    };
    const Case cases[] = {
        {"a FIFO", [](const std::string& file, const std::string&) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }},
        {"a link to a file",
         [](const std::string& file, const std::string& state) {
             std::ofstream(state + "/elsewhere") << "";
             ASSERT_EQ(symlink((state + "/elsewhere").c_str(), file.c_str()), 0);
         }},
        {"a folder", [](const std::string& file, const std::string&) { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.plant(m_file, m_state);
        std::string error;
        EXPECT_FALSE(AppendHistory(Record("jack:A"), &error));
        EXPECT_EQ(error, "not a regular file of this user's own");
        std::vector<std::string> lines;
        error.clear();
        EXPECT_FALSE(ReadHistory(&lines, &error));
        EXPECT_EQ(error, "not a regular file of this user's own");
        std::filesystem::remove(m_file);
        std::filesystem::remove(m_state + "/elsewhere");
    }
}

TEST_F(History, AFileOthersCouldReadIsClosedToThem) {
    for (const bool append : {true, false}) {
        SCOPED_TRACE(append ? "append" : "read");
        std::ofstream(m_file) << "";
        ASSERT_EQ(chmod(m_file.c_str(), 0644), 0);
        std::string error;
        std::vector<std::string> lines;
        EXPECT_TRUE(append ? AppendHistory(Record("jack:A"), &error) : ReadHistory(&lines, &error)) << error;
        struct stat info {};
        ASSERT_EQ(stat(m_file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        std::filesystem::remove(m_file);
    }
}

TEST_F(History, ReadingMakesNoFolder) {
    std::filesystem::remove(m_state + "/trv-updater");
    std::vector<std::string> lines;
    std::string error;
    EXPECT_TRUE(ReadHistory(&lines, &error)) << error;
    EXPECT_TRUE(lines.empty());
    EXPECT_EQ(HistoryPath(), m_file);
    EXPECT_FALSE(std::filesystem::exists(m_state + "/trv-updater"));
    // An update makes it.
    EXPECT_TRUE(AppendHistory(Record("jack:A"), &error)) << error;
    EXPECT_TRUE(std::filesystem::is_regular_file(m_file));
}

TEST_F(History, ALineTheDiskTookInPartIsTakenBack) {
    std::string error;
    ASSERT_TRUE(AppendHistory(Record("jack:A"), &error)) << error;
    const auto size = std::filesystem::file_size(m_file);
    // A disk with room for a few bytes more.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_IGN);
    rlimit full = saved;
    full.rlim_cur = size + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    const bool written = AppendHistory(Record("jack:B"), &error);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_FALSE(written);
    EXPECT_EQ(std::filesystem::file_size(m_file), size);
    ASSERT_TRUE(AppendHistory(Record("jack:C"), &error)) << error;
    std::vector<std::string> lines;
    ASSERT_TRUE(ReadHistory(&lines, &error)) << error;
    ASSERT_EQ(lines.size(), 2u);
    const std::optional<JsonValue> last = ParseJson(lines[1]);
    ASSERT_TRUE(last.has_value()) << lines[1];
    EXPECT_EQ(last->String("unit"), "jack:C");
}

}  // namespace
