#pragma once
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/operation_events.h"

// What an operation reports, for people on a terminal (sentences and a
// progress bar that redraws in place within the terminal's width), for a log
// (the same sentences, the progress every tenth) or for a script (one JSON
// object per line, each key always of one type), in the command's own words.
// Callable from any thread. The identity, the statuses and the write's
// progress are shown as they come; the versions and the outcome are kept for
// the command to report once the worker has ended.
//
// Where it says what the window says (the statuses, the failures' messages,
// "Version update completed.") the words are the window's, from the string
// table and res/'s fixed texts. Worded for a terminal on purpose: the write's
// progress ("Writing MAIN: 40%, 102 of 256 KiB", where the window's status
// field counts bytes, "Data transmit  %d / %d ") and the versions as a table
// (the window's report box is tab-aligned for its own font).
class CliFeedback : public OperationEvents {
public:
    enum class Style { Terminal, Plain, Json };
    // `width`: the terminal's columns (0: not known, 80 is assumed).
    CliFeedback(Style style, std::FILE* out, int width = 0) : m_style(style), m_out(out), m_width(width) {}

    Style GetStyle() const { return m_style; }
    // The unit every JSON event names from now on ("unit"); none while empty.
    void SetUnit(const std::string& id);

    void Started(Operation operation) override;
    // The command tells of a failure from the outcome, at its end.
    void Failed(Failure) override {}
    void StepChanged(int number, int count) override;
    void StatusChanged(Status status, int offset, int total) override;
    void ProgressStarted(Phase phase, int total) override;
    void Progress(Phase phase, int done, int total) override;
    void ProgrammingStarted() override {}
    void DeviceIdentified(int familyCode, int modelCode) override;
    void VersionsRead(const AreaVersion (&areas)[3]) override;
    void Ended(const Outcome& outcome) override;
    void RunAsOneStep(const std::function<void()>& steps) override { steps(); }

    // One field of a JSON event, of one JSON type.
    struct Field {
        Field(const char* key, const std::string& text);  // a string, UTF-8 where it is not broken
        Field(const char* key, const char* text) : Field(key, std::string(text)) {}
        Field(const char* key, int number);
        Field(const char* key, int64_t number);
        Field(const char* key, double number);  // with two decimals
        Field(const char* key, bool value);
        // Bytes of no encoding, each read as Latin-1.
        static Field Bytes(const char* key, const uint8_t* bytes, size_t count);
        // A value already in JSON (an array, an object).
        static Field Json(const char* key, std::string json);
        const char* key;
        std::string json;

    private:
        Field() = default;
    };
    // One event of the command's own: for a script a JSON object ("event", the
    // unit, the fields), for people `sentence` as a line (nothing where empty).
    void Event(const char* name, std::initializer_list<Field> fields, const std::string& sentence);
    // A line for people only; nothing in JSON.
    void Line(const std::string& text);
    // The last version check's areas, in FlashArea order (empty before one).
    std::vector<AreaVersion> Versions() const;
    // One "version" event per area of the last version check, or a table.
    void VersionEvents();

    std::optional<Outcome> LastOutcome() const;
    // The codes of the last identity answer; -1 before one.
    int Family() const;
    int Model() const;
    // The last update sent its first erase: from then on MAIN may be incomplete.
    bool EraseBegan() const;
    // What the failure waited for, in words ("the device did not answer ...");
    // empty for failures that wait for nothing.
    std::string WaitedFor(Failure failure) const;

    // What --json writes, for --help and the man page.
    static const char* JsonHelp();

private:
    void Emit(const std::string& json, const std::string& sentence);  // under the lock
    void EndProgressLine();                                          // under the lock
    void ProgressLine(bool final);                                   // under the lock

    mutable std::mutex m_mutex;
    const Style m_style;
    std::FILE* const m_out;
    const int m_width;
    std::string m_unit;
    Operation m_operation = Operation::Update;
    int m_step = 0;
    int m_steps = 0;
    std::string m_writeArea = "MAIN";
    Status m_lastStatus = Status::Cleared;
    bool m_saidErasing = false;
    std::string m_saidIdentity;
    int m_family = -1;
    int m_model = -1;
    bool m_eraseBegan = false;
    std::vector<AreaVersion> m_versions;
    std::optional<Outcome> m_outcome;
    int m_high = 0;
    int m_position = 0;
    int m_lastShownPercent = -1;
    bool m_progressLineOpen = false;  // a terminal's progress line waits for its end
    std::chrono::steady_clock::time_point m_started;
};
