#pragma once
// The results store: runs, their channel results and samples, in SQLite or
// PostgreSQL alike. A record already stored (a run by its id, a sample by
// run id + report + channel, ...) may be sent again as it is: it adds
// nothing. Sent with other content it is a conflict, and a run that ended
// never changes nor grows.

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

enum class CreateFile { IfMissing, Never };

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
    // transactions; the schema is taken as it is and must be this program's.
    static std::unique_ptr<Store> OpenReadOnly(const StoreTarget& target);
    explicit Store(std::unique_ptr<DbConnection> db, int versionFound = 0);

    // One transaction; throws DbError and keeps nothing of the batch if it
    // fails. An end's results and its run's samples go in before the
    // outcome that finishes the run; under a run that ended before the
    // batch nothing is added, what is sent is compared.
    WriteResult Write(const RunBatch& batch, Refusals refusals = Refusals::Throw);

    // Oldest first (start time, then run id).
    std::vector<StoredRun> Runs(const RunFilter& filter);
    std::vector<ChannelResult> ChannelResults(const std::string& runId);
    // Samples of the runs that match, run by run in start order.
    void ForEachSample(const RunFilter& filter, const std::function<void(const Sample&)>& each);

    // The store's own id, made with its schema: the same store under any
    // URL, another store at the same URL.
    const std::string& Identity();
    // Sets the last sign of life of those of these runs that are still
    // running to the database's clock now; the runs it found running.
    std::size_t Touch(const std::vector<std::string>& runIds);

    int SchemaVersion() { return ReadSchemaVersionOf(*m_db); }
    // The version the store had when opened, before any migration.
    int VersionFound() const { return m_versionFound; }
    DbConnection& Db() { return *m_db; }

private:
    static int ReadSchemaVersionOf(DbConnection& db);

    std::unique_ptr<DbConnection> m_db;
    int m_versionFound = 0;
    std::optional<std::string> m_identity;
};

// Throw std::invalid_argument for what no store keeps: a run id that is not
// a UUID, a text that is not UTF-8 or holds a NUL, a number not finite or
// outside its column's range on either backend.
void Validate(const RunStart& start);
void Validate(const std::string& runId, const UnitIdentity& unit);
void Validate(const Sample& sample);
void Validate(const RunEnd& end);

}  // namespace qm462::results
