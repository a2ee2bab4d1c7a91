#pragma once
// How qm462-results shows values: aligned tables on a terminal, CSV files
// that a spreadsheet opens without running a unit's text as a formula.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qm462::results::cli {

// Shortest text that reads back as the same double; empty for none.
std::string Number(const std::optional<double>& value);

// A text for one table cell: line breaks, tabs and other control characters
// shown as \n, \t, \xNN so that a row stays one line.
std::string Visible(const std::string& text);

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

}  // namespace qm462::results::cli
