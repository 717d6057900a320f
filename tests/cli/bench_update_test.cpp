// update --all as its parent sees it: each unit's process is a script here
// that says what a unit's process would (its JSON events) and ends with a
// status, so that the summary can be checked for what the events did and did
// not say.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/cli/bench_update.h"
#include "app/cli/exit_codes.h"
#include "app/cli/text_table.h"

namespace {

// What one run gave back: the code RunBenchUpdate returned and everything it wrote to its output
// stream.
struct Ran {
    int code = -1;
    std::string text;
};

// Gives each test its own temporary folder for the script that stands in for a unit's process. Run
// writes that script anew on each call, so a test can call it repeatedly with different bodies.
class BenchUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char folder[] = "/tmp/trv-bench-test-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        m_folder = folder;
    }
    void TearDown() override {
        // The script goes first, because rmdir removes only an empty folder.
        std::remove(m_script.c_str());
        rmdir(m_folder.c_str());
    }

    // Runs update --all over units `ids`, whose processes run `body` (sh; "$3"
    // is the unit's id).
    Ran Run(const std::vector<std::string>& ids, const std::string& body,
            CliFeedback::Style style = CliFeedback::Style::Plain, int width = 0) {
        m_script = m_folder + "/unit.sh";
        // The temporary stream closes at the end of this statement, so the script is complete and
        // no longer open for writing here when it is started.
        std::ofstream(m_script) << "#!/bin/sh\n" << body << "\n";
        chmod(m_script.c_str(), 0700);
        std::vector<Unit> units;
        for (const std::string& id : ids) {
            Unit unit;
            unit.id = id;
            // Instances count from 1: the size is taken before the push, so the first unit gets 1
            // and the second 2.
            unit.instance = static_cast<int>(units.size()) + 1;
            units.push_back(unit);
        }
        BenchOptions options;
        options.style = style;
        options.width = width;
        options.yes = true;
        options.program = m_script;
        char* buffer = nullptr;
        size_t size = 0;
        // The stream sets buffer and size reliably only once it is flushed or closed, so fclose
        // must come before the text is copied. The buffer then belongs to the caller, who frees
        // it.
        std::FILE* out = open_memstream(&buffer, &size);
        Ran ran;
        ran.code = RunBenchUpdate(units, options, out);
        std::fclose(out);
        ran.text.assign(buffer, size);
        std::free(buffer);
        return ran;
    }

    std::string m_folder, m_script;
};

// The single-quoted JSON is interrupted for "$3" in double quotes, so the shell fills in the
// unit's id and an id with spaces stays one word. For jack:A the line carries "unit":"jack:A".
constexpr const char* kVersion =
    R"(echo '{"event":"version","unit":"'"$3"'","area":"MAIN","device":"1.00","image":"1.10"}')";

TEST_F(BenchUpdate, AUnitCountsAsDoneOnlyWhenItsProcessSaidSo) {
    struct Case {
        const char* what;
        std::string body;
        int code;
        const char* result;  // in the JSON result event
    };
    // Each of these scripts ends with status 0, so only the events can make the difference between
    // done and failed.
    const Case cases[] = {
        {"completed", std::string(kVersion) + "\n" + R"(echo '{"event":"completed","message":"done"}')", 0,
         "completed"},
        {"up to date", R"(echo '{"event":"skipped","message":"has it"}')", 0, "skipped"},
        {"status 0, no result", std::string(kVersion), kExitTransferError, "failed"},
        {"status 0, no events at all", "exit 0", kExitTransferError, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran ran = Run({"jack:A"}, c.body, CliFeedback::Style::Json);
        EXPECT_EQ(ran.code, c.code) << ran.text;
        EXPECT_NE(ran.text.find(std::string("\"result\":\"") + c.result + "\""), std::string::npos) << ran.text;
    }
    // For jack:B the test command fails and nothing is printed. The final exit 0 gives both units
    // the same status, so the missing event alone makes jack:B the failed one, and that one
    // failure sets the code of the whole run.
    const Ran plain = Run({"jack:A", "jack:B"}, R"(test "$3" = jack:A && echo '{"event":"completed","message":"done"}')"
                                                "\nexit 0");
    EXPECT_EQ(plain.code, kExitTransferError) << plain.text;
    EXPECT_NE(plain.text.find("2 units: 1 completed, 0 up to date, 1 failed."), std::string::npos) << plain.text;
    EXPECT_NE(plain.text.find("ended without a result"), std::string::npos) << plain.text;
}

TEST_F(BenchUpdate, MainShowsTheNewVersionOnlyWhereTheUnitCompleted) {
    // Left open after "main_incomplete": so that each case can add true or false, the closing
    // brace and quote, and its own exit status.
    const std::string error = R"(echo '{"event":"error","message":"failed","detail":"","code":8,"main_incomplete":)";
    struct Case {
        const char* what;
        std::string end;
        std::string main;
    };
    const std::string arrow = Arrow();  // "→" or "->", as the locale has it
    const Case cases[] = {
        {"completed", R"(echo '{"event":"completed","message":"done"}')", "1.00 " + arrow + " 1.10"},
        {"failed before the erase", error + "false}'\nexit 6", "1.00"},
        {"failed after the erase", error + "true}'\nexit 8", "1.00 " + arrow + " incomplete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Ran ran = Run({"jack:A"}, std::string(kVersion) + "\n" + c.end);
        // The last line that starts with the id is taken as the summary row, since the id may also
        // begin earlier lines. The newline in the pattern ties it to a line's start.
        const size_t row = ran.text.rfind("\njack:A  ");
        ASSERT_NE(row, std::string::npos) << ran.text;
        const std::string line = ran.text.substr(row + 1, ran.text.find('\n', row + 1) - row - 1);
        // The two spaces after the value mark the end of the column. Without them "1.00" would
        // also match a row reading "1.00", arrow, "1.10", and the case that failed before the
        // erase would prove nothing.
        EXPECT_NE(line.find("MERQ TRV-62  " + c.main + "  "), std::string::npos) << line;
    }
}

// A unit's process holds /dev/null once, as its standard input (each of
// twenty units holds its descriptors for minutes).
TEST_F(BenchUpdate, AUnitsProcessHoldsNoSecondDevNull) {
    // Those this test's own process passes on to whatever it starts.
    int inherited = 0;
    // Descriptors above 2 that point to /dev/null and lack FD_CLOEXEC survive into a started
    // program, so they are the baseline. The error code keeps a link that can't be read from
    // throwing.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        std::error_code error;
        if (fd > 2 && std::filesystem::read_symlink(entry.path(), error) == "/dev/null" &&
            (fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) {
            ++inherited;
        }
    }
    // $$ stays the script's own shell even inside the pipeline, so its descriptors are counted and
    // not those of ls or grep. The script reports completed only if the count equals the baseline;
    // otherwise its error names the count.
    const Ran ran = Run({"jack:A"}, R"(n=$(ls /proc/$$/fd | while read f; do test "$f" -gt 2 && readlink /proc/$$/fd/$f; done | grep -c /dev/null)
test "$n" = )" + std::to_string(inherited) + R"( && echo '{"event":"completed","message":"done"}' || echo '{"event":"error","message":"'$n' held"}')");
    EXPECT_EQ(ran.code, 0) << ran.text;
}

// Words of `text` in order, whatever the lines and spaces between them.
std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    // The added space ends the last word, which would otherwise never be pushed. Runs of
    // separators give no empty words.
    for (const char ch : text + " ") {
        if (ch == ' ' || ch == '\n') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += ch;
        }
    }
    return words;
}

TEST_F(BenchUpdate, TheSummaryFitsTheTerminalAndNothingOfItIsCut) {
    const std::string message =
        "Time out error(4): the device did not answer the block at offset 1024 of 262144 within 1 s, sent 32 times.";
    // The message is pasted inside both shell and JSON quotes, so it must contain neither kind of
    // quote.
    const std::string body = std::string(kVersion) + "\n" + R"(echo '{"event":"error","message":")" + message +
                             R"(","detail":"","code":7,"main_incomplete":false}')" + "\nexit 7";
    for (const int columns : {80, 60, 40}) {
        SCOPED_TRACE(columns);
        const Ran ran = Run({"jack:MERQ TRV-62 (2)"}, body, CliFeedback::Style::Terminal, columns);
        EXPECT_EQ(ran.code, 7);
        // The summary: from its header to its count.
        const size_t from = ran.text.rfind("\nUNIT ");
        const size_t to = ran.text.find("1 unit: ", from);
        ASSERT_NE(from, std::string::npos) << ran.text;
        ASSERT_NE(to, std::string::npos) << ran.text;
        const std::string summary = ran.text.substr(from + 1, to - from - 1);
        // Takes the summary line by line, each up to its newline.
        for (size_t start = 0, end; (end = summary.find('\n', start)) != std::string::npos; start = end + 1) {
            // Strictly less: on 80 columns a line may take up 79 at most.
            EXPECT_LT(DisplayWidth(summary.substr(start, end - start)), static_cast<size_t>(columns)) << summary;
        }
        // An ellipsis would be the sign of a shortened cell.
        EXPECT_EQ(summary.find("\u2026"), std::string::npos) << summary;
        const std::vector<std::string> header = {"UNIT", "NAME", "MAIN", "RESULT", "SECONDS"};
        const std::vector<std::string> words = Words(summary);
        ASSERT_GE(words.size(), 5u) << summary;
        EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 5), header) << summary;
        // The seconds ("0.0", "0.1": however long the script took).
        const auto seconds = [](const std::string& w) {
            return w.size() >= 3 && w[w.size() - 2] == '.' && w.find_first_not_of("0123456789.") == std::string::npos;
        };
        EXPECT_TRUE(std::any_of(words.begin(), words.end(), seconds)) << summary;
        // Each word of the result, somewhere (the narrowest breaks words too).
        if (columns < 60) continue;
        // Only the presence of each word is checked, not the order, because wrapped cells mix with
        // the words of other columns on the same lines.
        for (const std::string& word : Words(message + " (exit 7)")) {
            EXPECT_NE(std::find(words.begin(), words.end(), word), words.end()) << word << "\n" << summary;
        }
    }
}

}  // namespace
