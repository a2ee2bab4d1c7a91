/*
 * Wraps results::StoreWriter as a RunSink. Each record call goes to the writer inside a catch that
 * keeps only the first error's text, so a refused record never stops the run, and live rows keep
 * their own first error apart. Finish waits up to three seconds for the writer, then turns its
 * report and the kept errors into the sink's outcome and operator messages. CheckStorePaths parses
 * the same options before the run to catch unusable SQLite and outbox paths, and OpenStore builds
 * the sink.
 */
#include "watch/store_recording.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "results/store_writer.hpp"

namespace qm462::watch {
namespace {

// How long the end of a run waits for a store that failed to come back.
constexpr std::chrono::milliseconds kFinishGrace{3000};

// An empty outbox option falls back to the writer's default outbox for the parsed store;
// CheckStorePaths catches a StoreTargetError thrown while these options are built.
results::WriterOptions WriterOptionsOf(const StoreOptions& options)
{
    results::WriterOptions writer;
    writer.store = results::ParseStoreTarget(options.target);
    writer.outbox =
        options.outbox.empty() ? results::DefaultOutbox(writer.store) : std::filesystem::path(options.outbox);
    writer.samples = options.samples;
    return writer;
}

class StoreRecording : public RunSink {
public:
    explicit StoreRecording(const StoreOptions& options);

    void Begin(const results::RunStart& start) override;
    void Identify(const std::string& runId, const results::UnitIdentity& unit) override;
    void Add(const results::Sample& sample) override;
    void End(const results::RunEnd& end) override;
    void Live(const results::LiveUnit& row) override;
    SinkEnd Finish() override;

private:
    template <typename Call>
    void Guarded(const Call& call);

    // Must stay declared before m_writer: members are built in declaration order, and the
    // constructor hands this to the writer; Finish also reads the store's shown name from it.
    results::WriterOptions m_options;
    results::StoreWriter m_writer;
    std::string m_refused;      // a record the writer would not take
    std::string m_liveRefused;  // a live row it would not take: said, but no record is missing
};

StoreRecording::StoreRecording(const StoreOptions& options) : m_options(WriterOptionsOf(options)), m_writer(m_options)
{}

// Runs one writer call. Only the first refusal's text is kept, so the closing message names the
// earliest fault. Exceptions not derived from std::exception are not caught here.
template <typename Call>
void StoreRecording::Guarded(const Call& call)
{
    try {
        call();
    } catch (const std::exception& error) {
        // Never expected of the watch's own records; if it happens, the run is not stored and the exit says so.
        if (m_refused.empty()) {
            m_refused = error.what();
        }
    }
}

void StoreRecording::Begin(const results::RunStart& start)
{
    Guarded([&] { m_writer.Begin(start); });
}

void StoreRecording::Identify(const std::string& runId, const results::UnitIdentity& unit)
{
    Guarded([&] { m_writer.Identify(runId, unit); });
}

void StoreRecording::Add(const results::Sample& sample)
{
    Guarded([&] { m_writer.Add(sample); });
}

void StoreRecording::End(const results::RunEnd& end)
{
    Guarded([&] { m_writer.End(end); });
}

// Not Guarded: a refused live row goes to m_liveRefused, so it is reported at the end but does not
// make allStored false.
void StoreRecording::Live(const results::LiveUnit& row)
{
    try {
        m_writer.Live(row);
    } catch (const std::exception& error) {
        if (m_liveRefused.empty()) {
            m_liveRefused = error.what();
        }
    }
}

SinkEnd StoreRecording::Finish()
{
    // Waits at most kFinishGrace for the writer.
    const results::WriterReport report = m_writer.Finish(kFinishGrace);
    SinkEnd outcome;
    // A run counts as stored only if the writer stored everything and no record was refused on the
    // way in.
    outcome.allStored = report.allStored && m_refused.empty();
    const std::string store = m_options.store.shown;
    if (report.othersForwarded > 0) {
        outcome.messages.push_back("forwarded " + std::to_string(report.othersForwarded) +
                                   " earlier run(s) from the outbox " + report.outbox.string() + " to " + store);
    }
    // One message per other store found in the outbox; an empty key stands for runs whose store
    // URL was not recorded.
    for (const auto& [other, runs] : report.elsewhere) {
        outcome.messages.push_back(
            std::to_string(runs) + " run(s) in the outbox " + report.outbox.string() +
            " belong to another store: " + (other.empty() ? std::string("one whose URL was not recorded") : other) +
            "; left there (qm462-results --store URL import FILE writes a file into a store)");
    }
    if (!m_refused.empty()) {
        outcome.messages.push_back("a record was not accepted for " + store + ": " + m_refused);
    }
    if (!m_liveRefused.empty()) {
        outcome.messages.push_back("a live row was not accepted for " + store + ": " + m_liveRefused);
    }
    // When not everything was stored, the messages say where the records went: some to the outbox,
    // the rest nowhere.
    if (!report.allStored) {
        std::string line = "results not stored in " + store;
        if (!report.storeError.empty()) {
            line += ": " + report.storeError;
        }
        outcome.messages.push_back(line);
        if (report.inOutbox > 0) {
            outcome.messages.push_back(std::to_string(report.inOutbox) + " record(s) kept in the outbox " +
                                       report.outbox.string() +
                                       "; the next run with this outbox forwards them, or: qm462-results --store " +
                                       store + " import " + (report.outbox / "*.jsonl").string());
        }
        // Records beyond those in the outbox were lost; e.g. notStored 10 and inOutbox 7 report 3
        // lost.
        if (report.notStored > report.inOutbox) {
            std::string lost = std::to_string(report.notStored - report.inOutbox) +
                               " record(s) neither stored nor in the outbox " + report.outbox.string();
            if (!report.outboxError.empty()) {
                lost += ": " + report.outboxError;
            }
            outcome.messages.push_back(lost + "; the --jsonl file, if any, holds them");
        }
    }
    return outcome;
}

}  // namespace

bool StoreBuilt() { return true; }

std::string CheckStorePaths(const StoreOptions& options)
{
    namespace fs = std::filesystem;
    // No store target means no store, so there is nothing to check.
    if (options.target.empty()) {
        return {};
    }
    results::WriterOptions writer;
    try {
        writer = WriterOptionsOf(options);
    } catch (const results::StoreTargetError& refused) {
        return refused.what();
    }
    // Passing an error_code makes the filesystem queries return false on failure instead of
    // throwing.
    std::error_code error;
    // Only an SQLite store is checked as a local file; the outbox check below applies to every
    // backend.
    if (writer.store.backend == results::Backend::Sqlite) {
        const fs::path file(writer.store.location);
        if (fs::is_directory(file, error)) {
            return "--store: cannot write " + writer.store.shown + ": it is a directory";
        }
        // A bare file name has an empty parent, so the current folder is checked; e.g. "runs.db"
        // checks ".".
        const fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
        // An existing file needs no folder check; a new one needs its folder to exist already.
        if (!fs::exists(file, error) && !fs::is_directory(folder, error)) {
            return "--store: cannot make " + writer.store.shown + ": no folder " + folder.string();
        }
    }
    // A missing outbox passes; only an existing path that is not a folder is refused.
    if (fs::exists(writer.outbox, error) && !fs::is_directory(writer.outbox, error)) {
        return "--outbox: " + writer.outbox.string() + " is not a folder";
    }
    return {};
}

std::unique_ptr<RunSink> OpenStore(const StoreOptions& options) { return std::make_unique<StoreRecording>(options); }

}  // namespace qm462::watch
