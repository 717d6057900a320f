#pragma once
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/dialog_feedback.h"

// What the workers report, for a terminal (a progress bar), for a log (plain
// lines) or for a script (one JSON object per line). Callable from any thread.
// The command reports from the typed results alone: the identity as it comes,
// the versions and the outcome kept for the command to read once the worker has
// ended. The window's texts only show what is going on.
class CliFeedback : public DialogFeedback {
public:
    enum class Style { Terminal, Plain, Json };
    CliFeedback(Style style, std::FILE* out) : m_style(style), m_out(out) {}

    void SetControlText(int controlId, const char* text) override;
    void EnableControl(int, bool) override {}
    void SetProgressRange(int low, int high) override;
    void SetProgressPos(int position) override;
    // The boxes say nothing that the typed results do not.
    void MessageBox(const char*, const char*, BoxIcon) override {}
    void RunAsOneStep(const std::function<void()>& steps) override { steps(); }
    void DeviceIdentified(int familyCode, int modelCode) override;
    void VersionsRead(const AreaVersion (&areas)[3]) override;
    void OperationEnded(const Outcome& outcome) override;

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
    std::vector<AreaVersion> m_versions;
    std::optional<Outcome> m_outcome;
    int m_high = 0;
    int m_position = 0;
    int m_lastShownPercent = -1;
    std::chrono::steady_clock::time_point m_started;
};
