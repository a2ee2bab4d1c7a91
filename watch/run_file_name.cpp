/*
 * Builds the name of a run's own file. It decides whether an output path names a folder, reduces
 * texts to characters every file system accepts, and joins the start time, station, unit address
 * and a short run id into one stem.
 */
#include "watch/run_file_name.hpp"

#include <filesystem>
#include <system_error>

namespace qm462::watch {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNamePart = 64;

bool EndsWithSeparator(const std::string& path)
{
    if (path.empty()) {
        return false;
    }
#ifdef _WIN32
    return path.back() == '/' || path.back() == '\\';
#else
    return path.back() == '/';
#endif
}

}  // namespace

bool IsFolderPath(const std::string& path)
{
    if (path == "-") {
        return false;
    }
    std::error_code error;
    // The error_code overload keeps is_directory from throwing. A path that is missing or cannot
    // be checked counts as a folder only when it ends in a separator.
    return EndsWithSeparator(path) || fs::is_directory(path, error);
}

std::string SafeNamePart(std::string_view utf8)
{
    std::string out;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        // The lead byte has already given its '-', so a two-byte "é" yields a single '-'.
        if ((byte & 0xC0) == 0x80) {
            continue;  // the rest of a character already replaced
        }
        const bool printable = byte >= 0x20 && byte < 0x7F;
        const bool forbidden = std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos;
        out += printable && !forbidden ? c : '-';
        // Every byte of the output is ASCII, so this cap of 64 counts both characters and bytes.
        if (out.size() == kMaxNamePart) {
            break;
        }
    }
    return out;
}

std::string CompactUtc(results::UtcTime time)
{
    // "2026-12-16T08:00:00.000Z" without its separators and its milliseconds.
    const std::string iso = results::IsoUtc(time);
    std::string out;
    // The first 19 characters are "YYYY-MM-DDTHH:MM:SS"; the milliseconds and the 'Z' are dropped
    // here, and the 'Z' is appended again below.
    for (const char c : std::string_view(iso).substr(0, 19)) {
        if (c != '-' && c != ':') {
            out += c;
        }
    }
    return out + "Z";
}

std::string RunFileStem(const results::RunStart& start)
{
    std::string id;
    for (const char c : start.runId) {
        // Hyphens are skipped before counting, so a UUID gives its first 8 hex digits.
        if (c != '-' && id.size() < 8) {
            id += c;
        }
    }
    return CompactUtc(start.started) + "_" + SafeNamePart(start.station) + "_" + SafeNamePart(start.unitAddress) + "_" +
           id;
}

}  // namespace qm462::watch
