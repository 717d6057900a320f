#include "app/cli/cli_feedback.h"

#include "res/resource_ids.h"

namespace {
// One line of text from a control text: its line breaks as spaces.
std::string OneLine(const char* text) {
    std::string line;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r') continue;
        line += (*p == '\n' || *p == '\t') ? ' ' : *p;
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}
}  // namespace

std::string CliFeedback::JsonString(const std::string& text) {
    std::string out = "\"";
    for (const unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

void CliFeedback::Event(const char* name, std::initializer_list<std::pair<const char*, std::string>> fields) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_style == Style::Json) {
        // Appended piece by piece: GCC 12 at -O3 warns (-Wrestrict) inside
        // libstdc++'s operator+ chains of strings.
        std::string line = "{\"event\":";
        line += JsonString(name);
        for (const auto& [key, value] : fields) {
            line += ',';
            line += JsonString(key);
            line += ':';
            line += JsonString(value);
        }
        std::fprintf(m_out, "%s}\n", line.c_str());
    } else {
        if (m_style == Style::Terminal && m_lastShownPercent >= 0) std::fputc('\n', m_out);
        m_lastShownPercent = -1;
        std::string line = name;
        for (const auto& [key, value] : fields) {
            line += "  ";
            line += key;
            line += ": ";
            line += value;
        }
        std::fprintf(m_out, "%s\n", line.c_str());
    }
    std::fflush(m_out);
}

void CliFeedback::SetControlText(int controlId, const char* text) {
    const std::string line = OneLine(text);
    bool identified = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (controlId == IDC_STEP_TEXT) {
            if (line == m_step) return;
            m_step = line;
        } else if (controlId == IDC_STATUS_TEXT) {
            m_status = line;
            // The first status of an update follows the device's identity answer.
            identified = !m_identified && !line.empty();
            if (identified) m_identified = true;
        } else {
            return;
        }
    }
    if (identified) Event("identity", {{"model", "MERQ TRV-62"}});
    if (line.empty()) return;
    if (controlId == IDC_STEP_TEXT) {
        Event("step", {{"step", line}});
    } else if (line.rfind("Data transmit", 0) != 0) {
        Event("status", {{"text", line}});  // the byte count of each block comes as progress
    }
}

void CliFeedback::SetProgressRange(int, int high) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_high = high;
    m_position = 0;
    m_lastShownPercent = -1;
    m_started = std::chrono::steady_clock::now();
}

void CliFeedback::SetProgressPos(int position) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_position = position;
    if (m_high > 100) ProgressLine(position >= m_high);  // the write's bytes, not the erase's percent
}

// Under the lock. At most one line per percent; the terminal's is redrawn in place.
void CliFeedback::ProgressLine(bool final) {
    const int percent = static_cast<int>(static_cast<int64_t>(m_position) * 100 / m_high);
    if (percent == m_lastShownPercent && !final) return;
    if (m_style == Style::Plain && percent % 10 != 0 && !final) return;
    m_lastShownPercent = percent;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_started).count();
    const double rate = seconds > 0 ? m_position / seconds : 0;
    const double left = rate > 0 ? (m_high - m_position) / rate : 0;
    if (m_style == Style::Json) {
        std::fprintf(m_out, "{\"event\":\"progress\",\"step\":%s,\"bytes\":%d,\"total\":%d,\"bytes_per_s\":%.0f}\n",
                     JsonString(m_step).c_str(), m_position, m_high, rate);
    } else if (m_style == Style::Plain) {
        std::fprintf(m_out, "progress  step: %s  %d/%d bytes  %.1f KiB/s\n", m_step.c_str(), m_position, m_high,
                     rate / 1024);
    } else {
        char bar[31];
        const int filled = percent * 30 / 100;
        for (int i = 0; i < 30; ++i) bar[i] = i < filled ? '#' : '.';
        bar[30] = '\0';
        std::fprintf(m_out, "\r[%s] %3d%%  step %s  %d/%d bytes  %.1f KiB/s  %d:%02d left ", bar, percent,
                     m_step.c_str(), m_position, m_high, rate / 1024, static_cast<int>(left) / 60,
                     static_cast<int>(left) % 60);
        if (final) std::fputc('\n', m_out);
        if (final) m_lastShownPercent = -1;
    }
    std::fflush(m_out);
}

void CliFeedback::MessageBox(const char* text, const char*, BoxIcon icon) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (icon == BoxIcon::Information) {
        m_report = text;
    } else if (m_error.empty()) {
        m_error = text;
    }
}

std::string CliFeedback::Status() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_status;
}
std::string CliFeedback::Error() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}
std::string CliFeedback::Report() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_report;
}
