#include "app/cli/text_table.h"

#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>

int TerminalWidth(int fd) {
    winsize size{};
    if (isatty(fd) == 0 || ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

size_t DisplayWidth(const std::string& text) {
    size_t width = 0;
    for (unsigned char c : text) width += (c & 0xC0) != 0x80;  // continuation bytes take no column
    return width;
}

std::string OneLine(const std::string& windowText) {
    std::string line;
    size_t start = 0;
    for (size_t end; (end = windowText.find("\r\n", start)) != std::string::npos; start = end + 2) {
        line.append(windowText, start, end - start);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        line += ' ';
    }
    return line.append(windowText, start);
}

std::string FirstLine(const std::string& windowText) {
    std::string line = windowText.substr(0, windowText.find("\r\n"));
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line;
}

std::string CutToWidth(const std::string& text, size_t width) {
    if (width == 0 || DisplayWidth(text) <= width) return text;
    std::string cut;
    size_t shown = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) != 0x80 && ++shown == width) break;
        cut += text[i];
    }
    // The last column says that more was there.
    return cut + (std::strcmp(Arrow(), "->") == 0 ? "~" : "\u2026");
}

const char* Arrow() {
    static const bool utf8 = [] {
        // The user's character set, not the C locale's (set once, for this only).
        const char* before = std::setlocale(LC_CTYPE, nullptr);
        const std::string saved = before != nullptr ? before : "C";
        std::setlocale(LC_CTYPE, "");
        const char* codeset = nl_langinfo(CODESET);
        const bool yes = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
        std::setlocale(LC_CTYPE, saved.c_str());
        return yes;
    }();
    return utf8 ? "\u2192" : "->";
}

std::vector<std::string> TextTable::Lines(size_t width) const {
    std::vector<size_t> columns;
    for (const auto& row : m_rows) {
        if (columns.size() < row.size()) columns.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); ++c) columns[c] = std::max(columns[c], DisplayWidth(row[c]));
    }
    std::vector<std::string> lines;
    for (const auto& row : m_rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            if (c + 1 < row.size()) line += std::string(columns[c] - DisplayWidth(row[c]) + 2, ' ');
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        lines.push_back(CutToWidth(line, width));
    }
    return lines;
}

std::string TextTable::Text(size_t width) const {
    std::string text;
    for (const std::string& line : Lines(width)) text += line + "\n";
    return text;
}
