/*
 * Keeps one append-only JSON Lines file per run in a folder and later moves it into a store.
 * Append and Forward both take an exclusive flock on the run file, then check with StillThere that
 * the name still points at the locked file, so an appender that waited out a forwarder starts a
 * new file instead of writing into a removed one. Small owner files (<run id>.store and the
 * folder's target.json) are written through a renamed temporary and decide which store an entry
 * may go to. Forward parses a file, writes it in parts of up to 64 runs, then removes it or
 * renames it aside.
 */
#include "results/outbox.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "results/store.hpp"

namespace qm462::results {
namespace {

constexpr const char* kExtension = ".jsonl";
constexpr const char* kOwnerExtension = ".store";
constexpr const char* kFolderOwner = "target.json";

// errno is the default argument, so it is read at the call, before building the message could
// change it.
[[noreturn]] void Throw(const std::filesystem::path& file, const std::string& what, int error = errno)
{
    throw std::system_error(error, std::generic_category(), "cannot " + what + " " + file.string());
}

// Owns a descriptor and closes it on scope exit, which also drops any flock taken on it; a
// negative value from a failed open is not closed.
class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd()
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Whether the open file is still the one at path (not removed by a
// forwarder between our open and our lock).
bool StillThere(int fd, const std::filesystem::path& path)
{
    // The same inode on the same device means the name was not unlinked or replaced; a failed stat
    // counts as gone.
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_ino == named.st_ino &&
           open.st_dev == named.st_dev;
}

void WriteAll(int fd, const std::string& text, const std::filesystem::path& file)
{
    std::size_t done = 0;
    // write may take fewer bytes than asked, so this loops until all are written, retrying a call
    // interrupted by a signal.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Throw(file, "write to");
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string ReadAll(int fd, const std::filesystem::path& file)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Throw(file, "read");
        }
        if (n == 0) {
            return text;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

std::size_t LineOf(const LineNumbers& lines, const RecordRef& record)
{
    const std::vector<std::size_t>& list = record.kind == RecordKind::Start    ? lines.starts
                                           : record.kind == RecordKind::Unit   ? lines.units
                                           : record.kind == RecordKind::Sample ? lines.samples
                                                                               : lines.ends;
    return record.index < list.size() ? list[record.index] : 0;
}

// A file's runs in parts of up to 64 runs, one transaction each: a file of
// any size fits a default server's limits, and each run is still written
// whole. A part written before the store fails stays; sent again, it adds
// nothing.
std::vector<ParsedLines> InParts(ParsedLines parsed)
{
    constexpr std::size_t kRunsPerPart = 64;
    std::map<std::string, std::size_t> partOf;
    std::vector<ParsedLines> parts;
    const auto part = [&](const std::string& runId) -> ParsedLines& {
        const auto [found, made] = partOf.try_emplace(runId, parts.size());
        if (made) {
            // partOf already holds the new run here, so a new part starts at the 65th, 129th, ...
            // distinct run: with one part, 65 > 64 opens part two.
            if (parts.empty() || partOf.size() > kRunsPerPart * parts.size()) {
                parts.emplace_back();
            }
            // Runs are placed in order of first appearance (starts, then units, samples, ends),
            // and a run's later records follow it into the same part.
            found->second = parts.size() - 1;
        }
        return parts[found->second];
    };
    for (std::size_t i = 0; i < parsed.batch.starts.size(); ++i) {
        ParsedLines& p = part(parsed.batch.starts[i].runId);
        p.batch.starts.push_back(std::move(parsed.batch.starts[i]));
        p.lines.starts.push_back(parsed.lines.starts[i]);
    }
    for (std::size_t i = 0; i < parsed.batch.units.size(); ++i) {
        ParsedLines& p = part(parsed.batch.units[i].first);
        p.batch.units.push_back(std::move(parsed.batch.units[i]));
        p.lines.units.push_back(parsed.lines.units[i]);
    }
    for (std::size_t i = 0; i < parsed.batch.samples.size(); ++i) {
        ParsedLines& p = part(parsed.batch.samples[i].runId);
        p.batch.samples.push_back(std::move(parsed.batch.samples[i]));
        p.lines.samples.push_back(parsed.lines.samples[i]);
    }
    for (std::size_t i = 0; i < parsed.batch.ends.size(); ++i) {
        ParsedLines& p = part(parsed.batch.ends[i].runId);
        p.batch.ends.push_back(std::move(parsed.batch.ends[i]));
        p.lines.ends.push_back(parsed.lines.ends[i]);
    }
    return parts;
}

// Written whole or not at all: a new file renamed over the name.
void WriteFileAtomically(const std::filesystem::path& file, const std::string& text)
{
    // The temporary sits beside the target, so the rename stays within one file system and
    // replaces the old file in one step; the fsync first makes sure the renamed file holds the
    // whole text.
    std::filesystem::path temporary = file;
    temporary += ".new";
    {
        const Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.Get() < 0) {
            Throw(temporary, "open");
        }
        WriteAll(fd.Get(), text, temporary);
        if (::fsync(fd.Get()) != 0) {
            Throw(temporary, "sync");
        }
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        Throw(file, "write");
    }
}

// A small JSON object file; none if missing or unreadable.
std::optional<nlohmann::json> ReadJsonFile(const std::filesystem::path& file)
{
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        return std::nullopt;
    }
    // Parsed without exceptions: bad JSON gives a discarded value, which is not an object, so it
    // reads as none.
    nlohmann::json json = nlohmann::json::parse(ReadAll(fd.Get(), file), nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    return json;
}

std::filesystem::path OwnerFileOf(const std::filesystem::path& entry)
{
    std::filesystem::path owner = entry;
    owner.replace_extension(kOwnerExtension);
    return owner;
}

std::string Field(const nlohmann::json& json, const char* name)
{
    const auto found = json.find(name);
    return found != json.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void WriteEntryOwner(const std::filesystem::path& entry, const std::string& storeId, const std::string& shown)
{
    WriteFileAtomically(OwnerFileOf(entry), nlohmann::json{{"store_id", storeId}, {"store", shown}}.dump() + "\n");
}

}  // namespace

std::filesystem::path Outbox::FileOf(const std::string& runId) const { return m_dir / (runId + kExtension); }

void Outbox::Append(const RunStart& start, const std::string& lines, const std::string& storeId)
{
    std::error_code made;
    std::filesystem::create_directories(m_dir, made);
    if (made) {
        throw std::system_error(made, "cannot make the outbox " + m_dir.string());
    }
    const std::filesystem::path file = FileOf(start.runId);
    // Each pass closes its descriptor, and so its lock, at the end of the scope; a retry opens
    // with O_CREAT and gets a fresh file under the name.
    for (;;) {
        const Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        if (fd.Get() < 0) {
            Throw(file, "open");
        }
        // Blocks while a forwarder holds the file; by the time the lock is granted, that forwarder
        // may have unlinked or renamed it, hence the check below.
        if (::flock(fd.Get(), LOCK_EX) != 0) {
            Throw(file, "lock");
        }
        if (!StillThere(fd.Get(), file)) {
            continue;  // forwarded and removed meanwhile: start a new file
        }
        struct stat before {};
        if (::fstat(fd.Get(), &before) != 0) {
            Throw(file, "read the size of");
        }
        // The entry's owner is written while the lock is held, and only when the caller knows the
        // store and no readable owner file exists yet.
        if (!storeId.empty() && !ReadJsonFile(OwnerFileOf(file))) {
            WriteEntryOwner(file, storeId, m_owner.shown);
        }
        // The folder's target is recorded the first time anything is appended, if this outbox has
        // a place.
        if (!m_owner.place.empty() && !std::filesystem::exists(m_dir / kFolderOwner)) {
            WriteFileAtomically(m_dir / kFolderOwner,
                                nlohmann::json{{"place", m_owner.place}, {"store", m_owner.shown}}.dump() + "\n");
        }
        // An empty file (new, or cut back to nothing after a failed first write) starts with the
        // run's own line; later appends add only the lines.
        const std::string text = before.st_size == 0 ? FormatLine(start) + lines : lines;
        try {
            WriteAll(fd.Get(), text, file);
            if (::fsync(fd.Get()) != 0) {
                Throw(file, "sync");
            }
        } catch (...) {
            // No half line for the next append to run into.
            if (::ftruncate(fd.Get(), before.st_size) != 0) {
            }
            throw;
        }
        return;
    }
}

std::vector<std::filesystem::path> Outbox::Files() const
{
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
    std::error_code error;
    // Errors go to `error` and are not thrown: a missing folder lists nothing.
    for (const auto& entry : std::filesystem::directory_iterator(m_dir, error)) {
        // Only *.jsonl files are listed: renamed *.rejected and *.conflict files, owner files and
        // *.new temporaries are not.
        if (entry.path().extension() == kExtension && entry.is_regular_file(error)) {
            found.emplace_back(entry.last_write_time(error), entry.path());
        }
    }
    std::sort(found.begin(), found.end());
    std::vector<std::filesystem::path> files;
    for (auto& [time, path] : found) {
        files.push_back(std::move(path));
    }
    return files;
}

Outbox::ForwardResult Outbox::Forward(const std::filesystem::path& file, Store& store) const
{
    ForwardResult result;
    const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) {
        // A missing file is reported with the default outcome Stored and nothing added.
        if (errno == ENOENT) {
            return result;  // forwarded by someone else meanwhile
        }
        Throw(file, "open");
    }
    // Non-blocking: an appender or another forwarder holding the lock makes this a Busy result
    // instead of a wait.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            result.outcome = Forwarded::Busy;
            return result;
        }
        Throw(file, "lock");
    }
    if (!StillThere(fd.Get(), file)) {
        return result;
    }
    // Only into the store it was meant for; one never reached belongs to the folder's target.
    if (const auto owner = ReadJsonFile(OwnerFileOf(file))) {
        // An owner file whose store_id is not this store's identity leaves the entry where it is,
        // reporting the URL stored beside it.
        if (Field(*owner, "store_id") != store.Identity()) {
            result.outcome = Forwarded::Elsewhere;
            result.elsewhere = Field(*owner, "store");
            return result;
        }
    } else {
        const auto folder = ReadJsonFile(m_dir / kFolderOwner);
        // Without an owner file, the entry belongs to the folder's target when this outbox has a
        // place and target.json names another one; a missing or unreadable target.json does not
        // stop the write.
        if (folder && !m_owner.place.empty() && Field(*folder, "place") != m_owner.place) {
            result.outcome = Forwarded::Elsewhere;
            result.elsewhere = Field(*folder, "store");
            return result;
        }
        // Otherwise this store claims the entry before anything is written, so a retry after a
        // store failure part-way goes to the same store.
        WriteEntryOwner(file, store.Identity(), m_owner.shown);
    }
    std::istringstream text(ReadAll(fd.Get(), file));
    ParsedLines parsed = ParseLines(text);
    result.errors = std::move(parsed.errors);
    // Renames the file aside with the suffix, ignoring a failed rename, and returns the result
    // marked Rejected.
    const auto reject = [&](std::string why, const char* suffix) {
        result.outcome = Forwarded::Rejected;
        result.message = std::move(why);
        std::filesystem::path kept = file;
        kept += suffix;
        std::error_code ignored;
        std::filesystem::rename(file, kept, ignored);
        return result;
    };
    // Any unreadable line rejects the whole file before any part is written, citing the first one.
    if (!result.errors.empty()) {
        return reject("line " + std::to_string(result.errors.front().line) + ": " + result.errors.front().message,
                      ".rejected");
    }
    bool conflict = false;
    std::string first;
    // Each part is its own store write; a DbError here leaves the file and its owner file in
    // place, while parts already written stay.
    for (const ParsedLines& part : InParts(std::move(parsed))) {
        const WriteResult written = store.Write(part.batch, Refusals::Report);
        result.added.runs += written.runs;
        result.added.units += written.units;
        result.added.samples += written.samples;
        result.added.ends += written.ends;
        for (const RefusedRun& refused : written.refused) {
            // Line numbers come from the part's own lists, matched by record kind and index.
            const std::string named = "line " + std::to_string(LineOf(part.lines, refused.record)) + ": run " +
                                      refused.runId + ": " + refused.why;
            // Other refusals only supply the message; one conflict anywhere switches the suffix to
            // .conflict and makes the first conflict the message.
            if (refused.reason == Refusal::Conflict) {
                conflict = true;
                result.conflicts.push_back(named);
            }
            if (first.empty()) {
                first = named;
            }
        }
    }
    if (!first.empty()) {
        // Kept for whoever sorts it out: the store holds another content
        // for the run, and no later forwarding can change that.
        return reject(
            conflict ? result.conflicts.front() + " (kept as " + file.filename().string() + ".conflict)" : first,
            conflict ? ".conflict" : ".rejected");
    }
    // Removed only when every part was written without a refusal; the owner file goes afterwards,
    // any error removing it ignored.
    if (::unlink(file.c_str()) != 0) {
        Throw(file, "remove");
    }
    std::error_code ignored;
    std::filesystem::remove(OwnerFileOf(file), ignored);
    return result;
}

}  // namespace qm462::results
