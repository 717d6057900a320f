#pragma once
#include <string>
#include <vector>

// The record of the updates the command line has run: one JSON line per unit
// and update, appended to $XDG_STATE_HOME/trv-updater/history.jsonl (or
// ~/.local/state/trv-updater/history.jsonl in the home the password database
// gives the effective user). Written as the lock files are: each folder on the
// way opened without following links and checked for its owner, the file
// mode 0600, never a link, one whole line per write under a lock, so that
// twenty copies writing at once leave twenty whole lines.
struct HistoryRecord {
    std::string time;  // UTC, "2026-01-03T12:00:00Z"
    std::string unit, name;
    int family = -1;  // the identity's codes, -1 where none came
    int model = -1;
    std::string before[3];  // BOOT, SUB, MAIN as read before; "" where not read
    std::string after[3];   // as the update left them ("incomplete" for an area it did not finish)
    std::string result;     // completed, skipped, declined, failed, interrupted, in use
    int code = 0;           // the exit status of this unit
    std::string message;
    double seconds = 0;
};

// The time now as HistoryRecord::time writes it.
std::string HistoryTimeNow();
// The record as one line of JSON, without the line feed.
std::string HistoryLine(const HistoryRecord& record);
// Appends the record; false, with why, where the file cannot be had.
bool AppendHistory(const HistoryRecord& record, std::string* error);
// The file's lines as they stand (none where there is no file or folder yet:
// reading makes none); false, with why, where it cannot be read.
bool ReadHistory(std::vector<std::string>* lines, std::string* error);
// Where the file is, for messages (makes no folder); empty where there is no
// place for it.
std::string HistoryPath();
