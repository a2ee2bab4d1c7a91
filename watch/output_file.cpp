#include "watch/output_file.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace qm462::watch {

namespace fs = std::filesystem;

namespace {

// How many "-N" names a new file tries before it gives up.
constexpr int kMaxNumber = 1000;

// A file made here and nowhere else: fails with EEXIST where the name is taken.
std::FILE* CreateExclusive(const std::string& path, int& error)
{
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    std::FILE* file = fdopen(fd, "wb");
    if (file == nullptr) {
        error = errno;
#ifdef _WIN32
        _close(fd);
#else
        close(fd);
#endif
    }
    return file;
}

// Renames `from` to `to` where no file is named `to`: empty, or why not;
// `taken` tells that `to` exists.
std::string RenameNoReplace(const std::string& from, const std::string& to, bool& taken)
{
    taken = false;
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a file that exists.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
        return {};
    }
    const DWORD code = GetLastError();
    taken = code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
    return std::system_category().message(static_cast<int>(code));
#else
#ifdef __linux__
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS) {
        taken = errno == EEXIST;
        return std::strerror(errno);
    }
#endif
    // A file system without that rename: a second name, which link() never
    // gives over an existing file, then the partial name goes.
    if (link(from.c_str(), to.c_str()) != 0) {
        taken = errno == EEXIST;
        return std::strerror(errno);
    }
    unlink(from.c_str());
    return {};
#endif
}

// "<stem><extension>", or "<stem>-N<extension>" after the first.
std::string NumberedName(const std::string& folder, const std::string& stem, int number, const std::string& extension)
{
    std::string name = stem;
    if (number > 1) {
        name += '-';
        name += std::to_string(number);
    }
    name += extension;
    return (fs::path(folder) / name).string();
}

}  // namespace

void OutputFile::Closer::operator()(std::FILE* file) const { std::fclose(file); }

std::string OutputName(const std::string& path) { return path == "-" ? "standard output" : path; }

OutputFile::~OutputFile() { Discard(); }

std::string OutputFile::Open(const std::string& path, bool replace)
{
    m_path = path;
    m_replace = replace;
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

std::string OutputFile::OpenNew(const std::string& folder, const std::string& stem, const std::string& extension)
{
    m_folder = folder;
    m_stem = stem;
    m_extension = extension;
    m_replace = false;
    for (m_number = 1; m_number <= kMaxNumber; ++m_number) {
        int code = 0;
        if (MakePartial(code)) {
            m_path = m_target;
            return {};
        }
        if (code != EEXIST) {
            const std::string name = m_target;
            m_partial.clear();
            return "cannot write " + name + ": " + std::strerror(code);
        }
    }
    m_partial.clear();
    return "cannot write " + NumberedName(folder, stem, 1, extension) + ": " + std::to_string(kMaxNumber) +
           " files by that name are there";
}

// The partial file for the name m_number gives, unless a file has that name
// or its partial name; false with the reason.
bool OutputFile::MakePartial(int& error)
{
    m_target = NumberedName(m_folder, m_stem, m_number, m_extension);
    m_partial = m_target + ".partial";
    std::error_code ignored;
    if (fs::exists(m_target, ignored)) {
        error = EEXIST;
        return false;
    }
    m_owned.reset(CreateExclusive(m_partial, error));
    m_file = m_owned.get();
    return m_file != nullptr;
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
    if (!m_replace) {
        RenameNew();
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

// The complete file under a name no other file has: a folder's file takes the
// next free number; a named file that another program made meanwhile is kept
// and the records stay in the partial file.
void OutputFile::RenameNew()
{
    const std::string partial = m_partial;
    while (true) {
        bool taken = false;
        const std::string why = RenameNoReplace(partial, m_target, taken);
        if (why.empty()) {
            m_partial.clear();
            m_path = m_target;
            return;
        }
        if (taken && !m_stem.empty() && m_number < kMaxNumber) {
            ++m_number;
            m_target = NumberedName(m_folder, m_stem, m_number, m_extension);
            continue;
        }
        if (m_error.empty()) {
            m_error = taken ? "cannot write " + m_target +
                                  ": another file took the name during the run; the records "
                                  "are kept in " +
                                  partial
                            : "cannot write " + m_target + ": renaming " + partial + " to it failed: " + why;
        }
        if (taken) {
            m_partial.clear();  // kept: the records are nowhere else
        } else {
            Discard();
        }
        return;
    }
}

}  // namespace qm462::watch
