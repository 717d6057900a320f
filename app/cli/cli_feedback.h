#pragma once
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "engine/dialog_feedback.h"

// What the workers report, for a terminal (a progress bar), for a log (plain
// lines) or for a script (one JSON object per line). Callable from any thread;
// the outcome is kept for the command to read once the worker has ended.
class CliFeedback : public DialogFeedback {
public:
    enum class Style { Terminal, Plain, Json };
    CliFeedback(Style style, std::FILE* out) : m_style(style), m_out(out) {}

    void SetControlText(int controlId, const char* text) override;
    void EnableControl(int, bool) override {}
    void SetProgressRange(int low, int high) override;
    void SetProgressPos(int position) override;
    void MessageBox(const char* text, const char* caption, BoxIcon icon) override;

    // One event of the command's own (found, completed, error, ...), as a line
    // of text or a JSON object with these string fields.
    void Event(const char* name, std::initializer_list<std::pair<const char*, std::string>> fields);

    std::string Status() const;
    std::string Error() const;   // the text of the first error box, or empty
    std::string Report() const;  // the version report, or empty

    static std::string JsonString(const std::string& text);

private:
    void ProgressLine(bool final);

    mutable std::mutex m_mutex;
    const Style m_style;
    std::FILE* const m_out;
    std::string m_step, m_status, m_error, m_report;
    int m_high = 0;
    int m_position = 0;
    int m_lastShownPercent = -1;
    bool m_identified = false;
    std::chrono::steady_clock::time_point m_started;
};
