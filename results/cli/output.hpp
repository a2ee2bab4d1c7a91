#pragma once
// How qm462-results shows values: aligned tables on a terminal, CSV files
// that a spreadsheet opens without running a unit's text as a formula.

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

namespace qm462::results::cli {

// Shortest text that reads back as the same double; empty for none.
std::string Number(const std::optional<double>& value);

// A text for one table cell: line breaks, tabs and other control characters
// shown as \n, \t, \xNN so that a row stays one line.
std::string Visible(const std::string& text);

// The widths of a table's columns, widened by each row; a row as one line
// with its cells lined up (the last column not padded).
void Widen(std::vector<std::size_t>& widths, const std::vector<std::string>& cells);
std::string AlignedLine(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths);

class Table {
public:
    explicit Table(std::vector<std::string> headings) : m_rows{std::move(headings)} {}
    void Add(std::vector<std::string> cells) { m_rows.push_back(std::move(cells)); }
    void Print(std::ostream& out) const;

private:
    std::vector<std::vector<std::string>> m_rows;
};

// RFC 4180 quoting; a text cell starting with = + - @ (or a tab or CR)
// gets a leading apostrophe. Numbers are passed as numbers.
std::string CsvText(const std::string& text);
std::string CsvRow(const std::vector<std::string>& cells);

// An output file that could not be written (exit 4).
class OutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Where an export goes. A regular file (or a new one) is written as
// "<name>.partial" beside the file it names (through a link: beside the
// linked file, and the link stays) and renamed over it once complete, so a
// failure keeps the old file; a device, a pipe or "-" (standard output) is
// written directly, never replaced.
class ExportFile {
public:
    // Throws OutputError "cannot write runs.csv: Permission denied".
    explicit ExportFile(const std::string& path);
    ~ExportFile();  // a partial file not committed is removed
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    // "-", or a device, pipe or link that is this program's standard output.
    bool IsStandardOutput() const { return m_standardOutput; }
    // Does nothing after a failure; Commit() tells it.
    void Write(std::string_view text);
    // Throws OutputError "cannot write /dev/full: No space left on device".
    void Commit();

private:
    struct Closer {
        void operator()(std::FILE* file) const { std::fclose(file); }
    };
    void Fail(int error);

    std::string m_path;
    std::string m_target;   // the file the rename replaces
    std::string m_partial;  // empty when written directly
    std::unique_ptr<std::FILE, Closer> m_owned;
    std::FILE* m_file = nullptr;
    bool m_standardOutput = false;
    std::string m_error;
};

}  // namespace qm462::results::cli
