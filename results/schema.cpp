#include "results/schema.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace qm462::results {
namespace {

struct Step {
    int version;
    std::string sqlite;
    std::string postgres;
};

// The per-day capability summary: for each limit set, UTC day of the run's
// start, measure and channel, the count, mean and sum of squared deviations
// of the per-run channel means of PASS and FAIL runs. Kept by triggers in the
// transaction that stores a result or first sets an outcome, so every path
// that writes runs (watch, outbox, import) keeps it, and a row sent again
// (ignored on conflict) adds nothing. A value joins a day's figures by
// Welford's update: exact enough at any count, unlike a sum of squares.
constexpr const char* kDayOfStart =
    "r.started_ms - ((r.started_ms % 86400000) + 86400000) % 86400000";  // floor, also before 1970
constexpr const char* kCapabilityColumns = "capability_day (limits_hash, day_ms, measure, channel, n, mean, m2)";
constexpr const char* kCapabilityAdd =
    " ON CONFLICT (limits_hash, day_ms, measure, channel) DO UPDATE SET "
    "n = capability_day.n + 1, "
    "mean = capability_day.mean + (excluded.mean - capability_day.mean) / (capability_day.n + 1), "
    "m2 = capability_day.m2 + (excluded.mean - capability_day.mean) * (excluded.mean - capability_day.mean) "
    "* capability_day.n / (capability_day.n + 1)";

std::string CapabilityTable(const char* integer, const char* real, const char* tableOptions)
{
    return std::string("CREATE TABLE capability_day (limits_hash TEXT NOT NULL, day_ms ") + integer +
           " NOT NULL, measure TEXT NOT NULL CHECK (measure IN ('rssi', 'snr')), channel " + integer + " NOT NULL, n " +
           integer + " NOT NULL, mean " + real + " NOT NULL, m2 " + real +
           " NOT NULL, PRIMARY KEY (limits_hash, day_ms, measure, channel))" + tableOptions + ";";
}

// The figures of the runs already stored, in two passes: each group's count
// and mean, then its squared deviations from that mean (a few index ranges
// per group: a join of every value with its group's mean takes twice as long).
std::string CapabilityFill()
{
    const std::string x = "CASE m.measure WHEN 'rssi' THEN c.rssi_mean ELSE c.snr_mean END";
    return std::string("INSERT INTO ") + kCapabilityColumns +
           " SELECT limits_hash, day_ms, measure, channel, COUNT(*), AVG(x), 0 FROM (SELECT r.limits_hash AS "
           "limits_hash, " +
           kDayOfStart + " AS day_ms, m.measure AS measure, c.channel AS channel, " + x +
           " AS x FROM run r JOIN channel_result c ON c.run = r.id, (SELECT 'rssi' AS measure UNION ALL SELECT "
           "'snr') m WHERE r.outcome IN ('PASS', 'FAIL')) v WHERE x IS NOT NULL "
           "GROUP BY limits_hash, day_ms, measure, channel; "
           "UPDATE capability_day SET m2 = (SELECT SUM((x - capability_day.mean) * (x - capability_day.mean)) "
           "FROM (SELECT CASE capability_day.measure WHEN 'rssi' THEN c.rssi_mean ELSE c.snr_mean END AS x "
           "FROM run r JOIN channel_result c ON c.run = r.id WHERE r.limits_hash = capability_day.limits_hash "
           "AND r.started_ms >= capability_day.day_ms AND r.started_ms < capability_day.day_ms + 86400000 "
           "AND c.channel = capability_day.channel AND r.outcome IN ('PASS', 'FAIL')) v WHERE x IS NOT NULL);";
}

// Adds the channel means that `from` and `where` select (run r, and the
// result's channel, RSSI and SNR mean as `result`) to the summary.
std::string CapabilityAdd(const std::string& from, const std::string& result, const std::string& where)
{
    const std::string x = "CASE m.measure WHEN 'rssi' THEN " + result + ".rssi_mean ELSE " + result + ".snr_mean END";
    return std::string("INSERT INTO ") + kCapabilityColumns + " SELECT r.limits_hash, " + kDayOfStart +
           ", m.measure, " + result + ".channel, 1, " + x + ", 0 FROM " + from +
           ", (SELECT 'rssi' AS measure UNION ALL SELECT 'snr') m WHERE " + where +
           " AND r.outcome IN ('PASS', 'FAIL') AND " + x + " IS NOT NULL" + kCapabilityAdd + ";";
}
// A result stored for a run that already has its PASS or FAIL.
std::string CapabilityOfNewResult() { return CapabilityAdd("run r", "NEW", "r.id = NEW.run"); }
// The results stored before their run's outcome became PASS or FAIL.
std::string CapabilityOfNewOutcome()
{
    return CapabilityAdd("run r JOIN channel_result c ON c.run = r.id", "c", "r.id = NEW.id");
}

// NEW, a run that has just got its unit id, becomes its unit's first run
// unless one started before it; a later run that was first is no longer.
std::string FirstRunMark(const char* yes, const char* no)
{
    const std::string earlier =
        "(e.started_ms < NEW.started_ms OR (e.started_ms = NEW.started_ms AND "
        "e.run_uuid < NEW.run_uuid))";
    return std::string("UPDATE run SET first_run = ") + no + " WHERE unit_id = NEW.unit_id AND first_run = " + yes +
           " AND (started_ms > NEW.started_ms OR (started_ms = NEW.started_ms AND run_uuid > NEW.run_uuid)); "
           "UPDATE run SET first_run = NOT EXISTS (SELECT 1 FROM run e WHERE e.unit_id = NEW.unit_id AND " +
           earlier + ") WHERE id = NEW.id;";
}

const std::vector<Step> kSteps = {
    Step{
        1,
        R"(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (0);
CREATE TABLE limit_set (
    hash TEXT PRIMARY KEY,
    limits TEXT NOT NULL
);
CREATE TABLE run (
    id INTEGER PRIMARY KEY,
    run_uuid TEXT NOT NULL UNIQUE,
    station TEXT NOT NULL,
    operator TEXT NOT NULL,
    unit_address TEXT NOT NULL,
    unit_id TEXT,
    firmware_code INTEGER,
    firmware_line TEXT,
    software_version TEXT NOT NULL,
    window_length INTEGER NOT NULL,
    limits_hash TEXT NOT NULL REFERENCES limit_set (hash),
    started_ms INTEGER NOT NULL,
    ended_ms INTEGER,
    outcome TEXT CHECK (outcome IN ('PASS', 'FAIL', 'INCOMPLETE', 'SILENT', 'PROTOCOL_FAULT', 'UNASKED_REPORTS')),
    interrupted INTEGER,
    reasons TEXT
);
CREATE INDEX run_by_unit ON run (unit_id, started_ms);
CREATE INDEX run_by_start ON run (started_ms);
CREATE INDEX run_by_limits ON run (limits_hash, started_ms);
CREATE TABLE channel_result (
    run INTEGER NOT NULL REFERENCES run (id),
    channel INTEGER NOT NULL,
    freq_khz REAL,
    rssi_mean REAL, rssi_mean_min REAL, rssi_mean_max REAL,
    snr_mean REAL, snr_mean_min REAL, snr_mean_max REAL,
    worst_multipath REAL,
    valid TEXT, pilot TEXT, stereo TEXT,
    faults TEXT NOT NULL,
    PRIMARY KEY (run, channel)
) WITHOUT ROWID;
CREATE TABLE limit_result (
    run INTEGER NOT NULL REFERENCES run (id),
    channel INTEGER NOT NULL,
    limit_name TEXT NOT NULL,
    passed INTEGER NOT NULL,
    worst REAL,
    worst_text TEXT NOT NULL,
    PRIMARY KEY (run, channel, limit_name)
) WITHOUT ROWID;
CREATE INDEX limit_missed ON limit_result (limit_name, channel) WHERE NOT passed;
CREATE TABLE sample (
    run INTEGER NOT NULL REFERENCES run (id),
    report INTEGER NOT NULL,
    channel INTEGER NOT NULL,
    offset_ms INTEGER NOT NULL,
    rssi REAL, snr REAL,
    multipath TEXT NOT NULL, valid TEXT NOT NULL, pilot TEXT NOT NULL, stereo TEXT NOT NULL,
    PRIMARY KEY (run, report, channel)
) WITHOUT ROWID;
)",
        R"(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (0);
CREATE TABLE limit_set (
    hash TEXT PRIMARY KEY,
    limits TEXT NOT NULL
);
CREATE TABLE run (
    id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    run_uuid UUID NOT NULL UNIQUE,
    station TEXT NOT NULL,
    operator TEXT NOT NULL,
    unit_address TEXT NOT NULL,
    unit_id TEXT,
    firmware_code BIGINT,
    firmware_line TEXT,
    software_version TEXT NOT NULL,
    window_length INTEGER NOT NULL,
    limits_hash TEXT NOT NULL REFERENCES limit_set (hash),
    started_ms BIGINT NOT NULL,
    ended_ms BIGINT,
    outcome TEXT CHECK (outcome IN ('PASS', 'FAIL', 'INCOMPLETE', 'SILENT', 'PROTOCOL_FAULT', 'UNASKED_REPORTS')),
    interrupted BOOLEAN,
    reasons TEXT
);
CREATE INDEX run_by_unit ON run (unit_id, started_ms);
CREATE INDEX run_by_start ON run (started_ms);
CREATE INDEX run_by_limits ON run (limits_hash, started_ms);
CREATE TABLE channel_result (
    run BIGINT NOT NULL REFERENCES run (id),
    channel SMALLINT NOT NULL,
    freq_khz DOUBLE PRECISION,
    rssi_mean DOUBLE PRECISION, rssi_mean_min DOUBLE PRECISION, rssi_mean_max DOUBLE PRECISION,
    snr_mean DOUBLE PRECISION, snr_mean_min DOUBLE PRECISION, snr_mean_max DOUBLE PRECISION,
    worst_multipath DOUBLE PRECISION,
    valid TEXT, pilot TEXT, stereo TEXT,
    faults TEXT NOT NULL,
    PRIMARY KEY (run, channel)
);
CREATE TABLE limit_result (
    run BIGINT NOT NULL REFERENCES run (id),
    channel SMALLINT NOT NULL,
    limit_name TEXT NOT NULL,
    passed BOOLEAN NOT NULL,
    worst DOUBLE PRECISION,
    worst_text TEXT NOT NULL,
    PRIMARY KEY (run, channel, limit_name)
);
CREATE INDEX limit_missed ON limit_result (limit_name, channel) WHERE NOT passed;
CREATE TABLE sample (
    run BIGINT NOT NULL REFERENCES run (id),
    report INTEGER NOT NULL,
    channel SMALLINT NOT NULL,
    offset_ms INTEGER NOT NULL,
    rssi DOUBLE PRECISION, snr DOUBLE PRECISION,
    multipath TEXT NOT NULL, valid TEXT NOT NULL, pilot TEXT NOT NULL, stereo TEXT NOT NULL,
    PRIMARY KEY (run, report, channel)
);
)",
    },
    // Which samples a run kept: without it, a run without samples could be
    // one that kept none by choice or one whose samples are missing.
    Step{
        2,
        "ALTER TABLE run ADD COLUMN sample_policy TEXT NOT NULL DEFAULT 'all' "
        "CHECK (sample_policy IN ('all', 'failed', 'none'));",
        "ALTER TABLE run ADD COLUMN sample_policy TEXT NOT NULL DEFAULT 'all' "
        "CHECK (sample_policy IN ('all', 'failed', 'none'));",
    },
    // Whether a run is its unit's first (yield, attempts) is answered from
    // the index alone when it holds the run id that breaks a tie of starts.
    Step{
        3,
        "DROP INDEX run_by_unit; CREATE INDEX run_by_unit ON run (unit_id, started_ms, run_uuid);",
        "DROP INDEX run_by_unit; CREATE INDEX run_by_unit ON run (unit_id, started_ms, run_uuid);",
    },
    // What each watch is measuring now: one row per station and address,
    // replaced while the run goes on and kept with its verdict until the
    // next run there, so the table never grows with the ticks. The channels
    // are one JSON text: they are read and replaced whole. On PostgreSQL
    // every change wakes the listeners of "qm462_live" (a trigger, so that
    // a bench role needs no more than its INSERT and UPDATE).
    Step{
        4,
        R"(
CREATE TABLE live_unit (
    station TEXT NOT NULL,
    unit_address TEXT NOT NULL,
    run_uuid TEXT NOT NULL,
    unit_id TEXT,
    firmware_line TEXT,
    limits_hash TEXT NOT NULL,
    window_length INTEGER NOT NULL,
    timeout_ms INTEGER NOT NULL,
    started_ms INTEGER NOT NULL,
    updated_ms INTEGER NOT NULL,
    last_report_ms INTEGER,
    reports INTEGER NOT NULL,
    state TEXT NOT NULL,
    outcome TEXT CHECK (outcome IN ('PASS', 'FAIL', 'INCOMPLETE', 'SILENT', 'PROTOCOL_FAULT', 'UNASKED_REPORTS')),
    ended_ms INTEGER,
    channels TEXT NOT NULL,
    PRIMARY KEY (station, unit_address)
);
)",
        R"(
CREATE TABLE live_unit (
    station TEXT NOT NULL,
    unit_address TEXT NOT NULL,
    run_uuid UUID NOT NULL,
    unit_id TEXT,
    firmware_line TEXT,
    limits_hash TEXT NOT NULL,
    window_length INTEGER NOT NULL,
    timeout_ms BIGINT NOT NULL,
    started_ms BIGINT NOT NULL,
    updated_ms BIGINT NOT NULL,
    last_report_ms BIGINT,
    reports INTEGER NOT NULL,
    state TEXT NOT NULL,
    outcome TEXT CHECK (outcome IN ('PASS', 'FAIL', 'INCOMPLETE', 'SILENT', 'PROTOCOL_FAULT', 'UNASKED_REPORTS')),
    ended_ms BIGINT,
    channels TEXT NOT NULL,
    PRIMARY KEY (station, unit_address)
);
CREATE FUNCTION live_unit_changed() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM pg_notify('qm462_live', '');
    RETURN NULL;
END;
$$;
CREATE TRIGGER live_unit_notify AFTER INSERT OR UPDATE OR DELETE ON live_unit
    FOR EACH STATEMENT EXECUTE FUNCTION live_unit_changed();
)",
    },
    // A period's yield reads start, run id, unit, outcome and station of
    // every run in it: from this index alone, already in start order, it
    // needs no row of run and no sort. Pareto reads the misses (a few per
    // cent of the results) from theirs alone, instead of a heap page each.
    Step{
        5,
        "CREATE INDEX run_by_start_yield ON run (started_ms, run_uuid, unit_id, outcome, station);"
        "CREATE INDEX limit_missed_by_run ON limit_result (run, limit_name, channel, worst, worst_text) "
        "WHERE NOT passed;",
        "CREATE INDEX run_by_start_yield ON run (started_ms, run_uuid, unit_id, outcome, station);"
        "CREATE INDEX limit_missed_by_run ON limit_result (run, limit_name, channel, worst, worst_text) "
        "WHERE NOT passed;",
    },
    // Capability over days reads a few summary rows per day instead of
    // every run's channel results.
    Step{
        6,
        CapabilityTable("INTEGER", "REAL", " WITHOUT ROWID") + CapabilityFill() +
            "CREATE TRIGGER capability_of_result AFTER INSERT ON channel_result BEGIN " + CapabilityOfNewResult() +
            " END; CREATE TRIGGER capability_of_outcome AFTER UPDATE OF outcome ON run "
            "WHEN OLD.outcome IS NULL AND NEW.outcome IN ('PASS', 'FAIL') BEGIN " +
            CapabilityOfNewOutcome() + " END;",
        // The functions run with their owner's rights, so that a bench role
        // keeps needing no more than its rights on the runs.
        CapabilityTable("BIGINT", "DOUBLE PRECISION", "") + CapabilityFill() +
            "CREATE FUNCTION capability_of_result() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER "
            "SET search_path FROM CURRENT AS $$ BEGIN " +
            CapabilityOfNewResult() +
            " RETURN NULL; END; $$; "
            "CREATE TRIGGER capability_of_result AFTER INSERT ON channel_result FOR EACH ROW "
            "EXECUTE FUNCTION capability_of_result(); "
            "CREATE FUNCTION capability_of_outcome() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER "
            "SET search_path FROM CURRENT AS $$ BEGIN " +
            CapabilityOfNewOutcome() +
            " RETURN NULL; END; $$; "
            "CREATE TRIGGER capability_of_outcome AFTER UPDATE OF outcome ON run FOR EACH ROW "
            "WHEN (OLD.outcome IS NULL AND NEW.outcome IN ('PASS', 'FAIL')) EXECUTE FUNCTION "
            "capability_of_outcome();",
    },
    // Whether a run is its unit's first ever is kept in the run, so that a
    // period's yield is one read of an index and no probe per run. Triggers
    // mark a run when it gets its unit id and unmark the unit's former first
    // run if the new one started earlier (a late line or an import); on
    // PostgreSQL a lock per unit id keeps two benches that store runs of one
    // unit at once from both taking the first place.
    Step{
        7,
        "ALTER TABLE run ADD COLUMN first_run INTEGER; "
        "UPDATE run SET first_run = NOT EXISTS (SELECT 1 FROM run e WHERE e.unit_id = run.unit_id "
        "AND (e.started_ms < run.started_ms OR (e.started_ms = run.started_ms AND e.run_uuid < run.run_uuid))) "
        "WHERE unit_id IS NOT NULL; "
        "DROP INDEX run_by_start_yield; "
        "CREATE INDEX run_by_start_yield ON run (started_ms, run_uuid, unit_id, outcome, station, first_run); "
        "CREATE TRIGGER first_run_of_new AFTER INSERT ON run WHEN NEW.unit_id IS NOT NULL BEGIN " +
            FirstRunMark("1", "0") +
            " END; CREATE TRIGGER first_run_of_unit AFTER UPDATE OF unit_id ON run "
            "WHEN NEW.unit_id IS NOT NULL AND OLD.unit_id IS NULL BEGIN " +
            FirstRunMark("1", "0") + " END;",
        "ALTER TABLE run ADD COLUMN first_run BOOLEAN; "
        "UPDATE run SET first_run = NOT EXISTS (SELECT 1 FROM run e WHERE e.unit_id = run.unit_id "
        "AND (e.started_ms, e.run_uuid) < (run.started_ms, run.run_uuid)) WHERE unit_id IS NOT NULL; "
        "DROP INDEX run_by_start_yield; "
        "CREATE INDEX run_by_start_yield ON run (started_ms, run_uuid, unit_id, outcome, station, first_run); "
        "CREATE FUNCTION first_run_mark() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_advisory_xact_lock(4620016, hashtext(NEW.unit_id)); " +
            FirstRunMark("true", "false") +
            " RETURN NULL; END; $$; "
            "CREATE TRIGGER first_run_of_new AFTER INSERT ON run FOR EACH ROW WHEN (NEW.unit_id IS NOT NULL) "
            "EXECUTE FUNCTION first_run_mark(); "
            "CREATE TRIGGER first_run_of_unit AFTER UPDATE OF unit_id ON run FOR EACH ROW "
            "WHEN (NEW.unit_id IS NOT NULL AND OLD.unit_id IS NULL) EXECUTE FUNCTION first_run_mark();",
    },
    // Who made a run, whether its watch still lives, and which store this
    // is. The store's identity is a random id made once, so an outbox entry
    // can name the store it belongs to. A run's last sign of life is on the
    // database's clock (SQLite: this machine's), touched by its writer while
    // the run goes on; with the watch's silence time-out it tells a run
    // whose watch died from one still measuring.
    Step{
        8,
        "CREATE TABLE store_identity (id TEXT NOT NULL); "
        "INSERT INTO store_identity (id) SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || "
        "substr(hex(randomblob(2)), 2) || '-' || substr('89ab', 1 + abs(random()) % 4, 1) || "
        "substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))); "
        "ALTER TABLE run ADD COLUMN made_by TEXT; "
        "ALTER TABLE run ADD COLUMN timeout_ms INTEGER; "
        "ALTER TABLE run ADD COLUMN last_seen_ms INTEGER;",
        "CREATE TABLE store_identity (id TEXT NOT NULL); "
        "INSERT INTO store_identity (id) SELECT gen_random_uuid()::text; "
        "ALTER TABLE run ADD COLUMN made_by TEXT; "
        "ALTER TABLE run ALTER COLUMN made_by SET DEFAULT current_user; "
        "ALTER TABLE run ADD COLUMN timeout_ms BIGINT; "
        "ALTER TABLE run ADD COLUMN last_seen_ms BIGINT; "
        "ALTER TABLE run ALTER COLUMN last_seen_ms SET DEFAULT (extract(epoch FROM clock_timestamp()) * 1000)::bigint;",
    },
    // What a live row says beyond its words: how the unit stands so far (the
    // verdict it would get now), who runs it, and how long the unit had been
    // quiet when the row was written, on the watch's own monotonic clock, so
    // that a reader judges silence without comparing two machines' clocks.
    // NULL in rows of older watches.
    Step{
        9,
        "ALTER TABLE live_unit ADD COLUMN standing TEXT; "
        "ALTER TABLE live_unit ADD COLUMN operator TEXT; "
        "ALTER TABLE live_unit ADD COLUMN report_age_ms INTEGER;",
        "ALTER TABLE live_unit ADD COLUMN standing TEXT; "
        "ALTER TABLE live_unit ADD COLUMN operator TEXT; "
        "ALTER TABLE live_unit ADD COLUMN report_age_ms BIGINT;",
    },
};

bool HasTable(DbConnection& db, const std::string& name)
{
    const DbValue param{name};
    if (db.Kind() == Backend::Sqlite) {
        return db.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = $1", {&param, 1}).size() == 1;
    }
    return db.Query("SELECT 1 FROM pg_tables WHERE schemaname = current_schema() AND tablename = $1", {&param, 1})
               .size() == 1;
}

bool HasAnyTable(DbConnection& db)
{
    if (db.Kind() == Backend::Sqlite) {
        return !db.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' LIMIT 1", {}).empty();
    }
    return !db.Query("SELECT 1 FROM pg_tables WHERE schemaname = current_schema() LIMIT 1", {}).empty();
}

}  // namespace

std::string_view NowMsSql(Backend backend)
{
    return backend == Backend::Sqlite ? "CAST((julianday('now') - 2440587.5) * 86400000.0 AS INTEGER)"
                                      : "(extract(epoch FROM clock_timestamp()) * 1000)::bigint";
}

int ReadSchemaVersion(DbConnection& db)
{
    if (!HasTable(db, "schema_version")) {
        if (HasAnyTable(db)) {
            throw SchemaError("not a results store: it holds other tables but no schema_version");
        }
        return 0;
    }
    const auto rows = db.Query("SELECT version FROM schema_version", {});
    if (rows.size() != 1) {
        throw SchemaError("damaged results store: schema_version holds " + std::to_string(rows.size()) + " rows");
    }
    return static_cast<int>(rows.front().front().Int());
}

int Migrate(DbConnection& db, int target)
{
    const auto refuseNewer = [](int found) {
        if (found > kSchemaVersion) {
            throw SchemaError("the store has schema version " + std::to_string(found) + ", newer than this program's " +
                              std::to_string(kSchemaVersion) + ": use a newer qm462 release with it");
        }
    };
    const int before = ReadSchemaVersion(db);
    refuseNewer(before);
    if (before >= target) {
        return before;
    }
    DbTransaction transaction(db);
    if (db.Kind() == Backend::Postgres) {
        // Two benches opening a new store at once: one migrates, the other waits and finds it done.
        db.Execute("SELECT pg_advisory_xact_lock(4620015)", {});
    }
    const int found = ReadSchemaVersion(db);  // again, now that no one else can change it
    refuseNewer(found);
    if (kSteps.back().version != kSchemaVersion) {
        throw std::logic_error("the schema steps end before this program's version");
    }
    for (const Step& step : kSteps) {
        if (step.version > found && step.version <= target) {
            db.ExecuteScript(db.Kind() == Backend::Sqlite ? step.sqlite : step.postgres);
            const DbValue version{std::int64_t{step.version}};
            db.Execute("UPDATE schema_version SET version = $1", {&version, 1});
        }
    }
    transaction.Commit();
    return found;
}

}  // namespace qm462::results
