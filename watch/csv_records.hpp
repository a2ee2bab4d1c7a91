#pragma once
// The records as CSV (RFC 4180): a header line, then one line per record,
// each ended by CRLF; texts in UTF-8, made safe for spreadsheets.

#include <string>
#include <string_view>

#include "watch/output_file.hpp"
#include "watch/record.hpp"

namespace qm462::watch {

// A text that a spreadsheet would run as a formula (=, +, -, @, a tab or CR
// first, not a plain number) with a ' before it, the usual way to keep it text.
std::string SpreadsheetSafe(std::string_view text);

// The field as it stands between commas: quoted, with its quotes doubled,
// when it holds a comma, a quote, CR or LF.
std::string CsvField(std::string_view text);

std::string CsvHeaderLine();
std::string CsvLine(const Record& record);

class CsvWriter {
public:
    explicit CsvWriter(OutputFile& file);  // writes the header
    void Write(const Record& record);

private:
    OutputFile& m_file;
};

}  // namespace qm462::watch
