#include "watch/output_file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qm462::watch {

namespace fs = std::filesystem;

void OutputFile::Closer::operator()(std::FILE* file) const { std::fclose(file); }

std::string OutputName(const std::string& path) { return path == "-" ? "standard output" : path; }

OutputFile::~OutputFile() { Discard(); }

std::string OutputFile::Open(const std::string& path)
{
    m_path = path;
    if (path == "-") {
        m_file = stdout;
        return {};
    }
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (fs::is_directory(status)) {
        return "cannot write " + path + ": it is a directory";
    }
    if (fs::exists(status) && !fs::is_regular_file(status)) {
        // A device or a pipe: written as it is.
        m_owned.reset(std::fopen(path.c_str(), "wb"));
    } else {
        // Beside the file a link points to, so the rename replaces that file and keeps the link.
        m_target = fs::exists(status) ? fs::canonical(path, error).string() : path;
        if (m_target.empty()) {
            m_target = path;
        }
        m_partial = m_target + ".partial";
        // Binary, so that the CSV's CRLF stays CRLF on Windows too.
        m_owned.reset(std::fopen(m_partial.c_str(), "wb"));
    }
    if (!m_owned) {
        const int code = errno;
        m_partial.clear();
        return "cannot write " + path + ": " + std::strerror(code);
    }
    m_file = m_owned.get();
    return {};
}

void OutputFile::Fail(int error)
{
    if (m_error.empty()) {
        m_error = "cannot write " + OutputName(m_path) + ": " + std::strerror(error);
    }
    Discard();
}

void OutputFile::Discard()
{
    m_owned.reset();
    m_file = nullptr;
    if (!m_partial.empty()) {
        std::error_code ignored;
        fs::remove(m_partial, ignored);
        m_partial.clear();
    }
}

void OutputFile::Write(std::string_view text)
{
    if (m_file != nullptr && std::fwrite(text.data(), 1, text.size(), m_file) != text.size()) {
        Fail(errno);
    }
}

void OutputFile::Flush()
{
    if (m_file != nullptr && std::fflush(m_file) != 0) {
        Fail(errno);
    }
}

void OutputFile::Commit()
{
    Flush();
    if (m_file == nullptr || m_file == stdout) {
        m_file = nullptr;
        return;
    }
    m_file = nullptr;
    if (std::fclose(m_owned.release()) != 0) {
        Fail(errno);
        return;
    }
    if (m_partial.empty()) {
        return;
    }
    std::error_code error;
    fs::rename(m_partial, m_target, error);
    if (error) {
        if (m_error.empty()) {
            m_error = "cannot write " + m_path + ": renaming " + m_partial + " to it failed: " + error.message();
        }
        Discard();
        return;
    }
    m_partial.clear();
}

}  // namespace qm462::watch
