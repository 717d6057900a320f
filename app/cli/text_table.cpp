/*
 * Lays out text for terminals and logs. TextTable measures its columns over all rows with
 * DisplayWidth; Lines then pads the cells and cuts each line with CutToWidth, while Wrapped
 * narrows the columns until the table fits and breaks cells with WrapCell. Widths count code
 * points, not bytes, so the byte loops here keep the bytes of a character together. A width of 0
 * means no limit, which is also what TerminalWidth gives where there is no terminal.
 */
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
    // Spaces before each break are dropped and one is put in its place: "found. \r\nConnect"
    // becomes "found. Connect". Text without a break comes back unchanged.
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
        // Stops at the lead byte of the character in the last column, which the mark takes:
        // "abcdef" at width 4 keeps "abc". Continuation bytes don't count, so no character is
        // split.
        if ((c & 0xC0) != 0x80 && ++shown == width) break;
        cut += text[i];
    }
    // The last column says that more was there.
    return cut + (std::strcmp(Arrow(), "->") == 0 ? "~" : "\u2026");
}

std::string ShellWord(const std::string& text) {
    // Empty text is not plain: it has to become '' or the shell would see no word at all.
    const bool plain = !text.empty() && text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                               "0123456789_@%+=:,./-") == std::string::npos;
    if (plain) return text;
    std::string word = "'";
    // Nothing can be escaped within single quotes, so each ' closes them, adds a quoted ' and
    // opens them again: it's becomes 'it'\''s'.
    for (const char ch : text) word += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return word + "'";
}

const char* Arrow() {
    // Worked out at the first call and kept, so the process-wide locale is switched just once.
    static const bool utf8 = [] {
        // The user's character set, not the C locale's (set once, for this only).
        const char* before = std::setlocale(LC_CTYPE, nullptr);
        // Copied, because the next setlocale may overwrite the string it returned.
        const std::string saved = before != nullptr ? before : "C";
        std::setlocale(LC_CTYPE, "");
        const char* codeset = nl_langinfo(CODESET);
        // Compared before the locale is put back, since that may change what `codeset` points to.
        const bool yes = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
        std::setlocale(LC_CTYPE, saved.c_str());
        return yes;
    }();
    return utf8 ? "\u2192" : "->";
}

std::vector<std::string> TextTable::Lines(size_t width) const {
    std::vector<size_t> columns;
    for (const auto& row : m_rows) {
        // Rows may differ in their number of cells; the longest one sets the number of columns.
        if (columns.size() < row.size()) columns.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); ++c) columns[c] = std::max(columns[c], DisplayWidth(row[c]));
    }
    std::vector<std::string> lines;
    for (const auto& row : m_rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            line += row[c];
            // The column is at least as wide as its cell, so the unsigned difference can't wrap.
            // The last cell of a row gets no padding.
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

namespace {

// `text` in lines of at most `width` columns, broken at spaces; a word wider
// than the column is broken at its edge.
std::vector<std::string> WrapCell(const std::string& text, size_t width) {
    // At width 5, "ab cde fghijkl" gives "ab", "cde", "fghij", "kl". A width of 0 would cut
    // nothing off a word and loop forever; Wrapped leaves at least 1 to each column that holds
    // text.
    std::vector<std::string> lines;
    std::string line;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        start = end + 1;
        for (;;) {
            // A line in progress also needs a column for the space before the word.
            const size_t room = line.empty() ? width : (DisplayWidth(line) + 1 <= width ? width - DisplayWidth(line) - 1 : 0);
            if (DisplayWidth(word) <= room) {
                if (!line.empty()) line += ' ';
                line += word;
                break;
            }
            if (!line.empty()) {
                // The line is closed and the same word tried again on an empty one, so it is
                // broken only if it is too wide even there.
                lines.push_back(line);
                line.clear();
                continue;
            }
            // A word wider than the column: its first `width` characters.
            size_t cut = 0, shown = 0;
            while (cut < word.size() && shown < width) {
                ++cut;
                while (cut < word.size() && (static_cast<unsigned char>(word[cut]) & 0xC0) == 0x80) ++cut;
                ++shown;
            }
            lines.push_back(word.substr(0, cut));
            word.erase(0, cut);
        }
    }
    // Empty text still gives one empty line, but a word whose last piece filled the column adds
    // none after it.
    if (!line.empty() || lines.empty()) lines.push_back(line);
    return lines;
}

}  // namespace

std::string TextTable::Wrapped(size_t width, size_t firstToGive) const {
    std::vector<size_t> columns;
    for (const auto& row : m_rows) {
        if (columns.size() < row.size()) columns.resize(row.size(), 0);
        for (size_t c = 0; c < row.size(); ++c) columns[c] = std::max(columns[c], DisplayWidth(row[c]));
    }
    if (width == 0 || columns.empty()) return Text(0);
    // A column beyond the header's cells has no title to keep whole and may shrink to 1.
    std::vector<size_t> least(columns.size(), 1);
    for (size_t c = 0; c < m_rows[0].size(); ++c) least[c] = std::max<size_t>(1, DisplayWidth(m_rows[0][c]));
    const auto total = [&] {
        size_t sum = 2 * (columns.size() - 1);
        for (const size_t w : columns) sum += w;
        return sum;
    };
    if (firstToGive < columns.size() && total() > width) {
        const size_t over = total() - width;
        // The min keeps the unsigned difference from wrapping where a column is empty and so
        // narrower than its least. An index past the last column skips this step.
        const size_t room = columns[firstToGive] - std::min(columns[firstToGive], least[firstToGive]);
        columns[firstToGive] -= std::min(over, room);
    }
    while (total() > width) {
        size_t widest = columns.size();
        for (size_t c = 0; c < columns.size(); ++c) {
            // Taking one column at a time from the widest levels them out: 12 and 10 with 4 to
            // lose end at 9 and 9. On a tie the leftmost gives.
            if (columns[c] > least[c] && (widest == columns.size() || columns[c] > columns[widest])) widest = c;
        }
        if (widest == columns.size()) break;  // each at its least: shown wider, not cut
        --columns[widest];
    }
    std::string text;
    for (const auto& row : m_rows) {
        std::vector<std::vector<std::string>> cells;
        size_t height = 1;
        for (size_t c = 0; c < row.size(); ++c) {
            cells.push_back(WrapCell(row[c], columns[c]));
            height = std::max(height, cells.back().size());
        }
        for (size_t l = 0; l < height; ++l) {
            std::string line;
            for (size_t c = 0; c < cells.size(); ++c) {
                // A cell with fewer lines than its row is filled up with blanks, so that the cells
                // to its right stay in their columns.
                const std::string part = l < cells[c].size() ? cells[c][l] : "";
                line += part;
                if (c + 1 < cells.size()) line += std::string(columns[c] - std::min(columns[c], DisplayWidth(part)) + 2, ' ');
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            text += line + "\n";
        }
    }
    return text;
}
