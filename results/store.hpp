#pragma once
// The results store: runs, their channel results and samples, in SQLite or
// PostgreSQL alike. A record already stored (a run by its id, a sample by
// run id + report + channel, ...) may be sent again as it is: it adds
// nothing. Sent with other content it is a conflict, and a run that ended
// never changes nor grows.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "results/db_connection.hpp"
#include "results/run_record.hpp"
#include "results/store_target.hpp"

namespace qm462::results {

// The store could not be opened (missing file, refused login, a newer or
// foreign schema); the message names it and why, never with a password.
class StoreOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A sample or end whose run was never written: the batch can never be stored.
class MissingRunError : public DbError {
public:
    using DbError::DbError;
};

// The store holds the run with other content than a record sent for it.
class RunConflictError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Never: the file is never made, but an empty database gets the tables.
// Existing: only a store that has tables is opened (and migrated).
enum class CreateFile { IfMissing, Never, Existing };

// A record of a batch: its list and its place there.
enum class RecordKind { Start, Unit, Sample, End };
struct RecordRef {
    RecordKind kind = RecordKind::Start;
    std::size_t index = 0;
};

enum class Refusal {
    Conflict,  // the store holds the run with other content
    Invalid,   // a value no store keeps
    NoRunLine  // neither the batch nor the store has the run's own line
};

// A run of a batch of which nothing was written.
struct RefusedRun {
    std::string runId;
    RecordRef record;  // the first record that refused it
    Refusal reason = Refusal::Conflict;
    std::string why;  // "outcome FAIL differs from the stored PASS"
};

struct WriteResult : WriteCounts {
    std::vector<RefusedRun> refused;
};

// What Write does with a run it cannot take: Throw leaves the whole batch
// out (std::invalid_argument, MissingRunError or RunConflictError naming
// the first); Report leaves out that run alone and names it in the result.
enum class Refusals { Throw, Report };

struct RunFilter {
    std::optional<UtcTime> since;  // started at or after
    std::optional<UtcTime> until;  // started before
    std::optional<std::string> station;
    std::optional<Outcome> outcome;
    bool abandoned = false;                 // only the runs that read as ABANDONED (outcome is then ignored)
    std::optional<std::string> limitsHash;  // a prefix of the hash
    std::optional<std::string> unitId;
    std::optional<std::string> runId;
};

struct StoredRun {
    RunStart start;
    std::string limitsHash;
    std::optional<int> attempt;  // among the runs of its unit id, in start order; none without a unit id
    std::optional<RunEnd> end;   // none while running; channels come from ChannelResults
    // A run without an end: its last sign of life on the database's clock
    // (none for an older run that kept none). None once the run ended.
    std::optional<UtcTime> lastSeen;
    // No end, and silent past its watch's time-out plus kAbandonedAfter
    // when read: its watch died. Worked out on every read, never stored, so
    // an end that comes later (from an outbox) simply takes its place.
    bool abandoned = false;
};

// A run without an end is ABANDONED once its last sign of life (its start
// for a run that kept none) is older than its time-out (kDefaultTimeout when
// it kept none) plus this, on the database's clock.
inline constexpr std::chrono::milliseconds kAbandonedAfter{30000};
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};
// That rule as an SQL condition over the run table named `run` (e.g. "r").
std::string AbandonedSql(Backend backend, std::string_view run);

// One row of the channels export: a run's channel with its limit results
// (by limit name) and the run's limits; `channel` is empty for a run that
// has no channel results.
struct ChannelRow {
    StoredRun run;  // without attempt, reasons or limits
    std::optional<ChannelResult> channel;
    const nlohmann::json* limits = nullptr;  // the run's limit set
};

class Store {
public:
    // Opens (SQLite: makes the file only with CreateFile::IfMissing) and
    // brings an older schema up to date. Throws StoreOpenError.
    static std::unique_ptr<Store> Open(const StoreTarget& target, CreateFile create);
    // For readers: SQLite read-only (never made), PostgreSQL in read-only
    // transactions; the schema is taken as it is and must be this program's
    // (an empty database or an older schema is refused, never changed).
    // Bounded: a small page cache and no mapped file (SQLite), for a command
    // that reads once, so its memory does not grow with the store.
    enum class ReadMemory { Cached, Bounded };
    static std::unique_ptr<Store> OpenReadOnly(const StoreTarget& target, ReadMemory memory = ReadMemory::Cached);
    explicit Store(std::unique_ptr<DbConnection> db, int versionFound = 0);

    // One transaction; throws DbError and keeps nothing of the batch if it
    // fails. An end's results and its run's samples go in before the
    // outcome that finishes the run; under a run that ended before the
    // batch nothing is added, what is sent is compared.
    WriteResult Write(const RunBatch& batch, Refusals refusals = Refusals::Throw);

    // Oldest first (start time, then run id).
    std::vector<StoredRun> Runs(const RunFilter& filter);
    // The same, one at a time as the database hands them over; without
    // their limits (left empty) where the caller shows only the hash.
    enum class WithLimits { Yes, No };
    void ForEachRun(const RunFilter& filter, const std::function<void(const StoredRun&)>& each,
                    WithLimits limits = WithLimits::Yes);
    // Every channel result of the runs that match, in run order then channel
    // order, one at a time.
    void ForEachChannel(const RunFilter& filter, const std::function<void(const ChannelRow&)>& each);
    std::vector<ChannelResult> ChannelResults(const std::string& runId);
    // Samples of the runs that match, run by run in start order.
    void ForEachSample(const RunFilter& filter, const std::function<void(const Sample&)>& each);
    // The same with the run's unit id (empty while it has none).
    void ForEachSampleOfUnit(const RunFilter& filter,
                             const std::function<void(const Sample&, const std::string& unitId)>& each);

    int SchemaVersion() { return ReadSchemaVersionOf(*m_db); }
    // The version the store had when opened, before any migration.
    int VersionFound() const { return m_versionFound; }
    DbConnection& Db() { return *m_db; }

private:
    static int ReadSchemaVersionOf(DbConnection& db);
    void ReadRuns(const RunFilter& filter, const std::function<void(const StoredRun&)>& each, WithLimits limits,
                  bool streamed);

    std::unique_ptr<DbConnection> m_db;
    int m_versionFound = 0;
};

// Throw std::invalid_argument for what no store keeps: a run id that is not
// a UUID, a text that is not UTF-8 or holds a NUL, a number not finite or
// outside its column's range on either backend.
void Validate(const RunStart& start);
void Validate(const std::string& runId, const UnitIdentity& unit);
void Validate(const Sample& sample);
void Validate(const RunEnd& end);

}  // namespace qm462::results
