// The exit statuses of trv-update, as scripts rely on them: every kind of
// failure the engine hands over, the status and the words the command ends
// with, and the row of `trv-update --help` that documents that status.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

#include "app/cli/exit_codes.h"

namespace {

using Failure = OperationEvents::Failure;
using End = OperationEvents::Outcome::End;

// The documented rows of --help's table: status -> its text, continuation lines joined.
std::map<int, std::string> DocumentedRows() {
    std::map<int, std::string> rows;
    const std::string table = ExitCodeTable();
    int last = -1;
    for (size_t start = 0, end; (end = table.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = table.substr(start, end - start);
        const size_t digits = line.find_first_not_of(' ');
        if (digits != std::string::npos && digits <= 3 && std::isdigit(static_cast<unsigned char>(line[digits]))) {
            last = std::stoi(line.substr(digits));
            rows[last] = line.substr(line.find("  ", digits) + 2);
        } else if (last >= 0 && line.rfind("      ", 0) == 0) {
            rows[last] += ' ';
            rows[last].append(line, 6);
        } else {
            last = -1;
        }
    }
    return rows;
}

// How --help quotes a message: "Time out error(n)" for every time-out.
std::string Quoted(std::string message) {
    if (message.rfind("Time out error(", 0) == 0) message = "Time out error(n)";
    // Appended piece by piece: GCC 12 warns (-Wrestrict) inside operator+ chains.
    std::string quoted = "\"";
    quoted += message;
    quoted += '"';
    return quoted;
}

struct FailureRow {
    Failure failure;
    int status;
    const char* message;
};

// The contract, written out: a changed status or message fails here.
constexpr FailureRow kContract[] = {
    {Failure::InProgress, 8, "The operation could not start."},
    {Failure::CantOpenMidiOut, 9, "Can't open MIDI Out device."},
    {Failure::CantOpenMidiIn, 9, "Can't open MIDI In device."},
    {Failure::IdentityTimeOut, 7, "Time out error(1)"},
    {Failure::BeginTimeOut, 7, "Time out error(2)"},
    {Failure::EraseTimeOut, 7, "Time out error(3)"},
    {Failure::BlockTimeOut, 7, "Time out error(4)"},
    {Failure::BootReadTimeOut, 7, "Time out error(5)"},
    {Failure::VersionReadTimeOut, 7, "Time out error(6)"},
    {Failure::IllegalDevice, 5, "Illegal device connected."},
    {Failure::NotInUpdateMode, 6, "Please set the Version update mode."},
    {Failure::TransferError, 8, "Transfer error occurred."},
    {Failure::WorkerNotStarted, 8, "The operation could not start."},
};

// Each kind of failure: its status, its message, and a row of --help that
// gives that status and quotes that message.
TEST(ExitStatus, EachFailureHasItsDocumentedRow) {
    const std::map<int, std::string> documented = DocumentedRows();
    // Every kind after None has its row here (WorkerNotStarted is the last kind).
    ASSERT_EQ(std::size(kContract), static_cast<size_t>(Failure::WorkerNotStarted));
    for (const FailureRow& row : kContract) {
        SCOPED_TRACE(row.message);
        for (const End end : {End::Failed, End::NotStarted}) {
            const OperationEvents::Outcome outcome{end, row.failure};
            EXPECT_EQ(ExitCodeForOutcome(outcome), row.status) << static_cast<int>(row.failure);
            EXPECT_EQ(OutcomeMessage(outcome), row.message) << static_cast<int>(row.failure);
        }
        const auto doc = documented.find(row.status);
        ASSERT_NE(doc, documented.end()) << "status " << row.status << " is not in --help";
        EXPECT_NE(doc->second.find(Quoted(row.message)), std::string::npos)
            << "--help's row " << row.status << " (" << doc->second << ") does not say " << Quoted(row.message);
    }
}

// The ends that are not failures, and the statuses the command decides before
// any operation: each documented, and the documented texts where they matter.
TEST(ExitStatus, EveryOtherStatusIsDocumented) {
    const std::map<int, std::string> documented = DocumentedRows();
    EXPECT_EQ(ExitCodeForOutcome(OperationEvents::Outcome{End::Completed, Failure::None}), 0);
    EXPECT_EQ(ExitCodeForOutcome(OperationEvents::Outcome{End::Closing, Failure::None}), 10);
    EXPECT_EQ(ExitCodeForOutcome(std::nullopt), 8) << "an end without an outcome is never success";
    const std::map<int, std::string> says = {
        {kExitCompleted, "completed"},
        {kExitUsage, "bad usage"},
        {kExitNoDevice, "the only MIDI output port"},
        {kExitSeveralDevices, "several devices"},
        {kExitPortError, "has no client free"},
        {kExitInterrupted, "interrupted"},
        {kExitNoInstance, "the instance number"},
        {kExitNoLockFolder, "no private folder"},
        {kExitMidiAccess, "may not open it"},
        {kExitInUse, "in use by another updater"},
    };
    for (const auto& [status, text] : says) {
        const auto doc = documented.find(status);
        ASSERT_NE(doc, documented.end()) << "status " << status << " is not in --help";
        EXPECT_NE(doc->second.find(text), std::string::npos) << status << ": " << doc->second;
    }
    EXPECT_EQ(documented.size(), 14u) << "0 and 2 to 14";
}

// update --all's status: a unit left incomplete before all, then the order.
TEST(ExitStatus, TheWorstUnitDecidesUpdateAll) {
    EXPECT_EQ(WorseOf({0, false}, {0, false}).code, 0);
    EXPECT_EQ(WorseOf({0, false}, {14, false}).code, 14);
    EXPECT_EQ(WorseOf({8, false}, {7, false}).code, 8);
    EXPECT_EQ(WorseOf({3, false}, {7, false}).code, 7);
    EXPECT_EQ(WorseOf({7, true}, {8, false}).code, 7) << "MAIN incomplete comes first";
    EXPECT_EQ(WorseOf({10, true}, {8, false}).code, 10);
    EXPECT_EQ(WorseOf({139, false}, {8, false}).code, 139) << "a crash is worse than any row";
}

}  // namespace
