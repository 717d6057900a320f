#pragma once
#include <string>
#include <vector>

// Text for people on a terminal or in a log: aligned tables, lines that fit
// the terminal, the arrow of "1.02 → 1.10".

// Columns of a terminal on `fd`, or 0 where it is none (or does not say).
int TerminalWidth(int fd);
// Characters shown for UTF-8 `text` (each code point one column).
size_t DisplayWidth(const std::string& text);
// `text` cut to `width` columns, the last one "…" where it was cut (0: as it is).
std::string CutToWidth(const std::string& text, size_t width);
// A text of the window's in two lines ("Multiple devices found. \r\nConnect only
// one device.") on one line, its parts a space apart.
std::string OneLine(const std::string& windowText);
// Its first line alone.
std::string FirstLine(const std::string& windowText);
// `text` as one word for a POSIX shell, to be pasted into a command: as it is
// where it holds only characters no shell reads specially, else in single
// quotes, each ' in it as '\''.
std::string ShellWord(const std::string& text);
// "→" where the terminal's character set is UTF-8, else "->".
const char* Arrow();

// A table of left-aligned columns, two spaces apart, a header first.
class TextTable {
public:
    explicit TextTable(std::vector<std::string> header) : m_rows{std::move(header)} {}
    void Row(std::vector<std::string> cells) { m_rows.push_back(std::move(cells)); }
    size_t RowCount() const { return m_rows.size() - 1; }
    // One line per row (the header first), each cut to `width` columns when
    // it is not 0, without trailing spaces.
    std::vector<std::string> Lines(size_t width = 0) const;
    std::string Text(size_t width = 0) const;
    // The whole table in `width` columns, nothing cut: where it is wider, column
    // `firstToGive` is narrowed first, then the widest of the others, each to no
    // less than its header; cells wrap at spaces (a longer word at the column's
    // edge) onto more lines of their row. A table that cannot fit is shown
    // wider than `width`, never cut. 0: as Text(0).
    std::string Wrapped(size_t width, size_t firstToGive) const;

private:
    std::vector<std::vector<std::string>> m_rows;
};
