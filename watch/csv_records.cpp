/*
 * Writes records as CSV text. Each field's value is turned into text by its type; strings are
 * first made spreadsheet-safe and then quoted if needed. CsvWriter writes the header line when it
 * is built, then one line per Write, all into the same OutputFile.
 */
#include "watch/csv_records.hpp"

#include <charconv>

#include "watch/number_range.hpp"

namespace qm462::watch {
namespace {

std::string ValueText(const FieldValue& value)
{
    if (const auto* text = std::get_if<std::string>(&value)) {
        // The ' is added before quoting, so the quotes wrap it too.
        return CsvField(SpreadsheetSafe(*text));
    }
    if (const auto* flag = std::get_if<bool>(&value)) {
        return *flag ? "true" : "false";
    }
    if (const auto* number = std::get_if<double>(&value)) {
        // The shortest text that reads back as the same double: -78.5, -40.333333333333336.
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, *number).ptr;
        return std::string(text, end);
    }
    // An absent value becomes an empty field.
    if (std::holds_alternative<std::monostate>(value)) {
        return {};
    }
    // Only the int64 alternative is left at this point.
    return std::to_string(std::get<std::int64_t>(value));
}

}  // namespace

std::string SpreadsheetSafe(std::string_view text)
{
    // A spreadsheet runs a cell that starts so as a formula; a plain number ("-3") it only reads.
    if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos ||
        DecimalNumber(text)) {
        return std::string(text);
    }
    return "'" + std::string(text);
}

std::string CsvField(std::string_view text)
{
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(text);
    }
    // Example: a"b,c becomes "a""b,c".
    std::string out = "\"";
    for (const char c : text) {
        out += c;
        if (c == '"') {
            out += '"';
        }
    }
    out += '"';
    return out;
}

std::string CsvHeaderLine()
{
    std::string line;
    // The header is built from a default Record, so its names come in the same order as CsvLine's
    // values.
    for (const RecordField& field : RecordFields(Record{})) {
        line.append(line.empty() ? "" : ",").append(field.name);
    }
    return line + "\r\n";
}

std::string CsvLine(const Record& record)
{
    std::string line;
    bool first = true;
    for (const RecordField& field : RecordFields(record)) {
        line.append(first ? "" : ",").append(ValueText(field.value));
        first = false;
    }
    return line + "\r\n";
}

CsvWriter::CsvWriter(OutputFile& file) : m_file(file) { m_file.Write(CsvHeaderLine()); }

void CsvWriter::Write(const Record& record) { m_file.Write(CsvLine(record)); }

}  // namespace qm462::watch
