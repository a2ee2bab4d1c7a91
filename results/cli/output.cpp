/*
 * Shapes values for the terminal and for CSV, and writes CSV exports. Table gathers rows, the
 * heading row first, then sizes every column with Widen before AlignedLine prints each row.
 * CsvText neutralises and quotes a single cell, and CsvRow joins already-quoted cells. ExportFile
 * picks direct or staged writing when it opens. Write calls then stream text, and Commit either
 * publishes the staged file by renaming it or reports the first write error.
 */
#include "results/cli/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace qm462::results::cli {
namespace {

// Columns by code points, so UTF-8 texts line up.
std::size_t Width(const std::string& text)
{
    // This counts bytes that are not UTF-8 continuation bytes (10xxxxxx). The two-byte "é"
    // therefore counts as one column.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string Number(const std::optional<double>& value)
{
    if (!value) {
        return {};
    }
    char text[64];
    // to_chars without a format gives the shortest text that reads back unchanged, such as "0.1"
    // rather than "0.10000000000000001".
    const auto result = std::to_chars(text, text + sizeof text, *value);
    return std::string(text, result.ptr);
}

std::string Visible(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

void Widen(std::vector<std::size_t>& widths, const std::vector<std::string>& cells)
{
    // The vector grows to the longest row seen. A shorter row leaves the widths of the later
    // columns as they were.
    widths.resize(std::max(widths.size(), cells.size()));
    for (std::size_t i = 0; i < cells.size(); ++i) {
        widths[i] = std::max(widths[i], Width(cells[i]));
    }
}

std::string AlignedLine(const std::vector<std::string>& cells, const std::vector<std::size_t>& widths)
{
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        line += cells[i];
        if (i + 1 < cells.size()) {
            const std::size_t width = i < widths.size() ? widths[i] : 0;
            // Each cell except the last is padded to its column width plus two spaces. In a 5-wide
            // column, "ab" gets 3 + 2 = 5 spaces. A cell as wide as its column, or with no known
            // width, gets just 2.
            line += std::string(width > Width(cells[i]) ? width - Width(cells[i]) + 2 : 2, ' ');
        }
    }
    return line + '\n';
}

void Table::Print(std::ostream& out) const
{
    // This makes two passes: all widths first, heading included, then the lines, so every row
    // lines up with the widest cell.
    std::vector<std::size_t> widths;
    for (const auto& row : m_rows) {
        Widen(widths, row);
    }
    for (const auto& row : m_rows) {
        out << AlignedLine(row, widths);
    }
}

std::string CsvText(const std::string& text)
{
    std::string cell = text;
    // The apostrophe is added before the quoting test, so "=1,2" becomes "'=1,2" and is then
    // quoted because of its comma.
    if (!cell.empty() && std::string("=+-@\t\r").find(cell.front()) != std::string::npos) {
        cell.insert(cell.begin(), '\'');
    }
    if (cell.find_first_of(",\"\r\n") == std::string::npos) {
        return cell;
    }
    std::string quoted = "\"";
    for (const char c : cell) {
        // Each inner quote is doubled, so a"b is written as "a""b".
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

std::string CsvRow(const std::vector<std::string>& cells)
{
    // This reserves room for the cells, the separating commas and the CRLF. The cells must already
    // be quoted with CsvText, since nothing is escaped here.
    std::size_t size = cells.size() + 2;
    for (const std::string& cell : cells) {
        size += cell.size();
    }
    std::string row;
    row.reserve(size);
    for (std::size_t i = 0; i < cells.size(); ++i) {
        if (i) {
            row += ',';
        }
        row += cells[i];
    }
    return row + "\r\n";
}

namespace fs = std::filesystem;

ExportFile::ExportFile(const std::string& path) : m_path(path)
{
    if (path == "-") {
        // Standard output is neither owned nor staged, so Commit only flushes it and nothing is
        // renamed.
        m_file = stdout;
        m_standardOutput = true;
        return;
    }
    std::error_code error;
    // The error code is ignored: a path that does not exist reads as a status that neither exists
    // nor is a directory, so it takes the staged branch below as a new file.
    const fs::file_status status = fs::status(path, error);
    if (fs::is_directory(status)) {
        throw OutputError("cannot write " + path + ": it is a directory");
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        // Existing devices and pipes are opened directly. m_partial stays empty, which marks them
        // as never renamed.
        m_owned.reset(std::fopen(path.c_str(), "wb"));
    } else {
        // canonical resolves links, so the partial file sits beside the linked file and the rename
        // replaces that file, not the link. If canonical fails, the path as given is used.
        m_target = fs::exists(status) ? fs::canonical(path, error).string() : path;
        if (m_target.empty()) {
            m_target = path;
        }
        m_partial = m_target + ".partial";
        m_owned.reset(std::fopen(m_partial.c_str(), "wb"));
    }
    if (!m_owned) {
        // errno is saved at once, before the string building below can change it.
        const int code = errno;
        m_partial.clear();
        throw OutputError("cannot write " + path + ": " + std::strerror(code));
    }
    m_file = m_owned.get();
    struct stat mine {};
    struct stat out {};
    // Only direct writes are compared with standard output, by device and inode. A staged
    // ".partial" file is a new file and so can never match.
    m_standardOutput = m_partial.empty() && fstat(fileno(m_file), &mine) == 0 && fstat(STDOUT_FILENO, &out) == 0 &&
                       mine.st_dev == out.st_dev && mine.st_ino == out.st_ino;
}

ExportFile::~ExportFile()
{
    // The file is closed before the partial is removed. An export dropped without Commit leaves
    // any earlier file as it was.
    m_owned.reset();
    if (!m_partial.empty()) {
        std::error_code ignored;
        fs::remove(m_partial, ignored);
    }
}

void ExportFile::Fail(int error)
{
    // Only the first error is kept. Nulling m_file turns every later Write, and the flush and
    // close in Commit, into no-ops.
    if (m_error.empty()) {
        m_error =
            "cannot write " + (m_path == "-" ? std::string("standard output") : m_path) + ": " + std::strerror(error);
    }
    m_file = nullptr;
}

void ExportFile::Write(std::string_view text)
{
    // A short write records errno and stops all later writing.
    if (m_file != nullptr && std::fwrite(text.data(), 1, text.size(), m_file) != text.size()) {
        Fail(errno);
    }
}

void ExportFile::Commit()
{
    // This flushes first, so buffered data that fails to reach the file is reported here rather
    // than lost.
    if (m_file != nullptr && std::fflush(m_file) != 0) {
        Fail(errno);
    }
    if (m_file != nullptr && m_owned) {
        m_file = nullptr;
        // release() hands the file to fclose, so the Closer in the destructor does not close it a
        // second time. A close error counts as a write failure.
        if (std::fclose(m_owned.release()) != 0) {
            Fail(errno);
        }
    }
    if (!m_error.empty()) {
        throw OutputError(m_error);
    }
    if (!m_partial.empty()) {
        std::error_code error;
        // The rename is reached only when every write, flush and close succeeded, so a failed
        // export never replaces the target.
        fs::rename(m_partial, m_target, error);
        if (error) {
            throw OutputError("cannot write " + m_path + ": renaming " + m_partial +
                              " to it failed: " + error.message());
        }
        // Clearing the partial name keeps the destructor from deleting the file that has just been
        // published.
        m_partial.clear();
    }
}

}  // namespace qm462::results::cli
