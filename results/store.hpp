#pragma once
// The results store: runs, their channel results and samples, in SQLite or
// PostgreSQL alike. Every write adds only what is missing (a run by its id,
// a sample by run id + report + channel), so anything may be sent again.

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

// Never: the file is never made, but an empty database gets the tables.
// Existing: only a store that has tables is opened (and migrated).
enum class CreateFile { IfMissing, Never, Existing };

struct RunFilter {
    std::optional<UtcTime> since;  // started at or after
    std::optional<UtcTime> until;  // started before
    std::optional<std::string> station;
    std::optional<Outcome> outcome;
    std::optional<std::string> limitsHash;  // a prefix of the hash
    std::optional<std::string> unitId;
    std::optional<std::string> runId;
};

struct StoredRun {
    RunStart start;
    std::string limitsHash;
    std::optional<int> attempt;  // among the runs of its unit id, in start order; none without a unit id
    std::optional<RunEnd> end;   // none while running; channels come from ChannelResults
};

class Store {
public:
    // Opens (SQLite: makes the file only with CreateFile::IfMissing) and
    // brings an older schema up to date. Throws StoreOpenError.
    static std::unique_ptr<Store> Open(const StoreTarget& target, CreateFile create);
    // For readers: SQLite read-only (never made), PostgreSQL in read-only
    // transactions; the schema is taken as it is and must be this program's
    // (an empty database or an older schema is refused, never changed).
    static std::unique_ptr<Store> OpenReadOnly(const StoreTarget& target);
    explicit Store(std::unique_ptr<DbConnection> db, int versionFound = 0);

    // One transaction; throws DbError and keeps nothing of the batch if it
    // fails, std::invalid_argument for a value no store can keep.
    WriteCounts Write(const RunBatch& batch);

    // Oldest first (start time, then run id).
    std::vector<StoredRun> Runs(const RunFilter& filter);
    std::vector<ChannelResult> ChannelResults(const std::string& runId);
    // Samples of the runs that match, run by run in start order.
    void ForEachSample(const RunFilter& filter, const std::function<void(const Sample&)>& each);

    int SchemaVersion() { return ReadSchemaVersionOf(*m_db); }
    // The version the store had when opened, before any migration.
    int VersionFound() const { return m_versionFound; }
    DbConnection& Db() { return *m_db; }

private:
    static int ReadSchemaVersionOf(DbConnection& db);
    std::int64_t RunKey(const std::string& runId);

    std::unique_ptr<DbConnection> m_db;
    int m_versionFound = 0;
};

// Throw std::invalid_argument for what no store keeps: a run id that is not
// a UUID, a text that is not UTF-8 or holds a NUL, a number not finite.
void Validate(const RunStart& start);
void Validate(const std::string& runId, const UnitIdentity& unit);
void Validate(const Sample& sample);
void Validate(const RunEnd& end);

}  // namespace qm462::results
