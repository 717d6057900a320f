#pragma once
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/operation_events.h"

// What an operation reports, for a terminal (a progress bar), for a log (plain
// lines) or for a script (one JSON object per line), in the command's own words.
// Callable from any thread. The identity, steps, statuses and the write's
// progress are printed as they come; the versions and the outcome are kept for
// the command to report once the worker has ended.
class CliFeedback : public OperationEvents {
public:
    enum class Style { Terminal, Plain, Json };
    CliFeedback(Style style, std::FILE* out) : m_style(style), m_out(out) {}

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

    // One field of an event: its value as a JSON literal and as plain text.
    struct Field {
        // Text, UTF-8 where it is not broken.
        Field(const char* key, const std::string& text);
        // Bytes of no encoding, each read as Latin-1.
        static Field Bytes(const char* key, const uint8_t* bytes, size_t count);
        const char* key;
        std::string json, plain;

    private:
        Field() = default;
    };
    // One event of the command's own (found, completed, error, ...), as a line
    // of text or a JSON object with these fields.
    void Event(const char* name, std::initializer_list<Field> fields);
    // One "version" event per area of the last version check.
    void VersionEvents();

    std::optional<Outcome> LastOutcome() const;

    // What --json writes, for --help and the man page.
    static const char* JsonHelp();

private:
    void ProgressLine(bool final);

    mutable std::mutex m_mutex;
    const Style m_style;
    std::FILE* const m_out;
    std::string m_step;
    Operation m_operation = Operation::Update;
    std::vector<AreaVersion> m_versions;
    std::optional<Outcome> m_outcome;
    int m_high = 0;
    int m_position = 0;
    int m_lastShownPercent = -1;
    std::chrono::steady_clock::time_point m_started;
};
