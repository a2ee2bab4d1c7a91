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

// From schema 8 on PostgreSQL a group's figures are spread over
// kCapabilitySlots rows, the run's id choosing one, so that benches storing
// verdicts at once seldom wait for one another's row; readers add the rows
// of a group up as they add days. Tables named with their schema (@s@).
constexpr int kCapabilitySlots = 16;
std::string CapabilitySlot(const std::string& run) { return run + " % " + std::to_string(kCapabilitySlots); }

std::string CapabilityAddToSlot(const std::string& from, const std::string& result, const std::string& where)
{
    const std::string x = "CASE m.measure WHEN 'rssi' THEN " + result + ".rssi_mean ELSE " + result + ".snr_mean END";
    std::string add = kCapabilityAdd;
    add.replace(add.find("channel)"), 8, "channel, slot)");
    return std::string(
               "INSERT INTO @s@.capability_day (limits_hash, day_ms, measure, channel, slot, n, mean, m2) "
               "SELECT r.limits_hash, ") +
           kDayOfStart + ", m.measure, " + result + ".channel, " + CapabilitySlot("r.id") + ", 1, " + x + ", 0 FROM " +
           from + ", (SELECT 'rssi' AS measure UNION ALL SELECT 'snr') m WHERE " + where +
           " AND r.outcome IN ('PASS', 'FAIL') AND " + x + " IS NOT NULL" + add + ";";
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

// Step 8. Who made a run, whether its watch still lives, and which store
// this is. The store's identity is a random id made once, so an outbox entry
// can name the store it belongs to. A run's last sign of life is on the
// database's clock (SQLite: this machine's), touched by its writer while the
// run goes on; with the watch's silence time-out it tells a run whose watch
// died from one still measuring.
//
// A finished run (outcome set) and its results never change and never grow:
// a writer stores a run's results before the outcome that finishes it. Each
// unit's first run is kept in `unit`, written by triggers alone, so a run's
// row is written once and yield reads a unit's first run without a probe.
constexpr const char* kRunTables[] = {"channel_result", "limit_result", "sample"};

// The summary's triggers again, now naming their tables with their schema.
// An outcome that stops being PASS or FAIL (the owner's correction) takes
// its run's means out again by Welford's update run backwards; results that
// arrive after the outcome (the owner's too) are added when they come.
std::string CapabilityFunctions()
{
    const std::string head = " RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path = @s@, pg_temp AS $$ ";
    const std::string passFail = "('PASS', 'FAIL')";
    const std::string oldDay = "OLD.started_ms - ((OLD.started_ms % 86400000) + 86400000) % 86400000";
    const std::string removeOld =
        "UPDATE @s@.capability_day d SET n = d.n - 1, "
        "mean = CASE WHEN d.n = 1 THEN 0 ELSE d.mean - (v.x - d.mean) / (d.n - 1) END, "
        "m2 = CASE WHEN d.n = 1 THEN 0 ELSE greatest(0, d.m2 - (v.x - d.mean) * (v.x - (d.mean - (v.x - d.mean) / "
        "(d.n - 1)))) END "
        "FROM (SELECT m.measure, c.channel, CASE m.measure WHEN 'rssi' THEN c.rssi_mean ELSE c.snr_mean END AS x "
        "FROM @s@.channel_result c, (VALUES ('rssi'), ('snr')) m (measure) WHERE c.run = OLD.id) v "
        "WHERE v.x IS NOT NULL AND d.limits_hash = OLD.limits_hash AND d.day_ms = " +
        oldDay + " AND d.measure = v.measure AND d.channel = v.channel AND d.slot = " + CapabilitySlot("OLD.id") +
        "; DELETE FROM @s@.capability_day WHERE limits_hash = OLD.limits_hash AND day_ms = " + oldDay +
        " AND slot = " + CapabilitySlot("OLD.id") + " AND n = 0;";
    return "ALTER TABLE capability_day ADD COLUMN slot SMALLINT NOT NULL DEFAULT 0; "
           "ALTER TABLE capability_day DROP CONSTRAINT capability_day_pkey; "
           "ALTER TABLE capability_day ADD PRIMARY KEY (limits_hash, day_ms, measure, channel, slot); "
           "CREATE OR REPLACE FUNCTION capability_of_result()" +
           head + "BEGIN " + CapabilityAddToSlot("@s@.run r", "NEW", "r.id = NEW.run") +
           " RETURN NULL; END; $$; "
           "CREATE OR REPLACE FUNCTION capability_of_outcome()" +
           head + "BEGIN IF NEW.outcome IN " + passFail + " AND (OLD.outcome IS NULL OR OLD.outcome NOT IN " +
           passFail + ") THEN " +
           CapabilityAddToSlot("@s@.run r JOIN @s@.channel_result c ON c.run = r.id", "c", "r.id = NEW.id") +
           " ELSIF OLD.outcome IN " + passFail + " AND (NEW.outcome IS NULL OR NEW.outcome NOT IN " + passFail +
           ") THEN " + removeOld +
           " END IF; RETURN NULL; END; $$; "
           "DROP TRIGGER capability_of_outcome ON run; "
           "CREATE TRIGGER capability_of_outcome AFTER UPDATE OF outcome ON run FOR EACH ROW "
           "WHEN (OLD.outcome IS DISTINCT FROM NEW.outcome) EXECUTE FUNCTION capability_of_outcome(); ";
}

// Row-level security: every role reads everything; a role adds runs as
// itself, finishes only the runs it made, adds results only under them, and
// changes only the live rows it made. The owner is not bound by them. Live
// rows of before have no maker: the watches write them anew.
std::string RowSecurity()
{
    std::string sql = "DELETE FROM live_unit; ";
    for (const char* table : {"run", "live_unit"}) {
        const std::string t = table;
        sql += "ALTER TABLE " + t + " ENABLE ROW LEVEL SECURITY; CREATE POLICY " + t + "_read ON " + t +
               " FOR SELECT USING (true); CREATE POLICY " + t + "_made ON " + t +
               " FOR INSERT WITH CHECK (made_by = current_user); CREATE POLICY " + t + "_own ON " + t +
               " FOR UPDATE USING (made_by = current_user) WITH CHECK (made_by = current_user); ";
    }
    sql += "CREATE POLICY live_unit_cleared ON live_unit FOR DELETE USING (made_by = current_user); ";
    for (const std::string table : kRunTables) {
        sql += "ALTER TABLE " + table + " ENABLE ROW LEVEL SECURITY; CREATE POLICY " + table + "_read ON " + table +
               " FOR SELECT USING (true); CREATE POLICY " + table + "_made ON " + table +
               " FOR INSERT WITH CHECK (EXISTS (SELECT 1 FROM @s@.run r WHERE r.id = " + table +
               ".run AND r.made_by = current_user)); ";
    }
    return sql;
}

// Earlier releases told the owner to grant benches UPDATE on whole tables:
// whoever holds a right to change or remove rows of ours, other than the
// owner, loses it (results/roles.sql grants what a role may do now).
std::string RevokeOlderRights()
{
    return "DO $$ DECLARE g record; BEGIN FOR g IN SELECT DISTINCT c.relname, a.privilege_type, "
           "CASE WHEN a.grantee = 0 THEN 'PUBLIC' ELSE pg_catalog.quote_ident(r.rolname) END AS grantee "
           "FROM pg_catalog.pg_class c CROSS JOIN LATERAL pg_catalog.aclexplode(c.relacl) a "
           "LEFT JOIN pg_catalog.pg_roles r ON r.oid = a.grantee "
           "WHERE c.relnamespace = (SELECT n.oid FROM pg_catalog.pg_namespace n WHERE n.nspname = "
           "pg_catalog.current_schema()) AND c.relkind = 'r' "
           "AND a.grantee <> c.relowner AND a.privilege_type IN ('UPDATE', 'DELETE', 'TRUNCATE', 'REFERENCES', "
           "'TRIGGER') LOOP EXECUTE pg_catalog.format('REVOKE %s ON %I FROM %s', g.privilege_type, g.relname, "
           "g.grantee); END LOOP; END $$; ";
}

std::string FinishedStepSqlite()
{
    std::string sql =
        "CREATE TABLE store_identity (id TEXT NOT NULL); "
        "INSERT INTO store_identity (id) SELECT lower(hex(randomblob(4)) || '-' || hex(randomblob(2)) || '-4' || "
        "substr(hex(randomblob(2)), 2) || '-' || substr('89ab', 1 + abs(random()) % 4, 1) || "
        "substr(hex(randomblob(2)), 2) || '-' || hex(randomblob(6))); "
        "ALTER TABLE run ADD COLUMN made_by TEXT; "
        "ALTER TABLE run ADD COLUMN timeout_ms INTEGER; "
        "ALTER TABLE run ADD COLUMN last_seen_ms INTEGER; "
        "ALTER TABLE live_unit ADD COLUMN made_by TEXT; "
        "CREATE TABLE unit (unit_id TEXT PRIMARY KEY, first_started_ms INTEGER NOT NULL, "
        "first_run_uuid TEXT NOT NULL) WITHOUT ROWID; "
        "INSERT OR IGNORE INTO unit (unit_id, first_started_ms, first_run_uuid) "
        "SELECT unit_id, started_ms, run_uuid FROM run WHERE first_run ORDER BY unit_id, started_ms, run_uuid; "
        "CREATE INDEX unit_by_first ON unit (first_started_ms, unit_id, first_run_uuid); "
        "DROP TRIGGER first_run_of_new; DROP TRIGGER first_run_of_unit; DROP INDEX run_by_start_yield; "
        "ALTER TABLE run DROP COLUMN first_run; "
        "CREATE INDEX run_by_start_yield ON run (started_ms, run_uuid, unit_id, outcome, station); ";
    const std::string mark =
        "INSERT INTO unit (unit_id, first_started_ms, first_run_uuid) VALUES (NEW.unit_id, NEW.started_ms, "
        "NEW.run_uuid) ON CONFLICT (unit_id) DO UPDATE SET first_started_ms = excluded.first_started_ms, "
        "first_run_uuid = excluded.first_run_uuid WHERE excluded.first_started_ms < unit.first_started_ms OR "
        "(excluded.first_started_ms = unit.first_started_ms AND excluded.first_run_uuid < unit.first_run_uuid);";
    sql += "CREATE TRIGGER unit_of_new_run AFTER INSERT ON run WHEN NEW.unit_id IS NOT NULL BEGIN " + mark +
           " END; CREATE TRIGGER unit_of_run AFTER UPDATE OF unit_id ON run "
           "WHEN NEW.unit_id IS NOT NULL AND OLD.unit_id IS NULL BEGIN " +
           mark + " END; ";
    const std::string refuse = " BEGIN SELECT RAISE(ABORT, 'a finished run and its results never change'); END; ";
    sql += "CREATE TRIGGER finished_run_kept BEFORE UPDATE ON run WHEN OLD.outcome IS NOT NULL" + refuse +
           "CREATE TRIGGER finished_run_not_deleted BEFORE DELETE ON run WHEN OLD.outcome IS NOT NULL" + refuse;
    for (const std::string table : kRunTables) {
        const auto finished = [](const char* row) {
            return std::string("(SELECT outcome FROM run WHERE id = ") + row + ".run) IS NOT NULL";
        };
        sql += "CREATE TRIGGER " + table + "_of_finished_run_added AFTER INSERT ON " + table + " WHEN " +
               finished("NEW") + refuse + "CREATE TRIGGER " + table + "_of_finished_run_kept BEFORE UPDATE ON " +
               table + " WHEN " + finished("OLD") + " OR " + finished("NEW") + refuse + "CREATE TRIGGER " + table +
               "_of_finished_run_not_deleted BEFORE DELETE ON " + table + " WHEN " + finished("OLD") + refuse;
    }
    const std::string limitsKept = " BEGIN SELECT RAISE(ABORT, 'a limit set never changes'); END; ";
    sql += "CREATE TRIGGER limit_set_kept BEFORE UPDATE ON limit_set" + limitsKept +
           "CREATE TRIGGER limit_set_not_deleted BEFORE DELETE ON limit_set" + limitsKept;
    return sql;
}

// The PostgreSQL step names its tables with their schema, written @s@ here
// and filled in by Migrate, so that no table of a caller's search_path
// (a temporary `run`) stands in for ours in a function with the owner's rights.
std::string FinishedStepPostgres()
{
    std::string sql =
        "CREATE TABLE store_identity (id TEXT NOT NULL); "
        "INSERT INTO store_identity (id) SELECT gen_random_uuid()::text; "
        "ALTER TABLE run ADD COLUMN made_by TEXT; "
        "ALTER TABLE run ALTER COLUMN made_by SET DEFAULT current_user; "
        "ALTER TABLE run ADD COLUMN timeout_ms BIGINT; "
        "ALTER TABLE run ADD COLUMN last_seen_ms BIGINT; "
        "ALTER TABLE run ALTER COLUMN last_seen_ms SET DEFAULT (extract(epoch FROM clock_timestamp()) * 1000)::bigint; "
        "ALTER TABLE live_unit ADD COLUMN made_by TEXT DEFAULT current_user; "
        // A sample's offset in a run that follows a unit for a year passes 2^31 ms
        // (SQLite's INTEGER already holds it): 4.5 s for 4 million samples here.
        "ALTER TABLE sample ALTER COLUMN offset_ms TYPE BIGINT; ";
    // The first-run mark, without the old per-unit advisory lock: units are
    // taken in unit-id order within a statement, so two writers never wait
    // for each other in a circle, and a unit whose first run is already an
    // earlier one is not locked at all.
    sql +=
        "DROP FUNCTION first_run_mark() CASCADE; DROP INDEX run_by_start_yield; ALTER TABLE run DROP COLUMN first_run; "
        "CREATE INDEX run_by_start_yield ON run (started_ms, run_uuid, unit_id, outcome, station); "
        "CREATE TABLE unit (unit_id TEXT PRIMARY KEY, first_started_ms BIGINT NOT NULL, first_run_uuid UUID NOT NULL); "
        "INSERT INTO unit (unit_id, first_started_ms, first_run_uuid) SELECT DISTINCT ON (unit_id) unit_id, "
        "started_ms, run_uuid FROM run WHERE unit_id IS NOT NULL ORDER BY unit_id, started_ms, run_uuid; "
        "CREATE INDEX unit_by_first ON unit (first_started_ms, unit_id, first_run_uuid); ";
    const auto markFrom = [](const std::string& runs) {
        return "INSERT INTO @s@.unit AS u (unit_id, first_started_ms, first_run_uuid) "
               "SELECT DISTINCT ON (n.unit_id) n.unit_id, n.started_ms, n.run_uuid FROM " +
               runs +
               " AND NOT EXISTS (SELECT 1 FROM @s@.unit e WHERE e.unit_id = n.unit_id AND "
               "(e.first_started_ms, e.first_run_uuid) <= (n.started_ms, n.run_uuid)) "
               "ORDER BY n.unit_id, n.started_ms, n.run_uuid "
               "ON CONFLICT (unit_id) DO UPDATE SET first_started_ms = excluded.first_started_ms, "
               "first_run_uuid = excluded.first_run_uuid "
               "WHERE (excluded.first_started_ms, excluded.first_run_uuid) < (u.first_started_ms, u.first_run_uuid);";
    };
    const std::string definer = " RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER SET search_path = @s@, pg_temp ";
    const std::string invoker = " RETURNS trigger LANGUAGE plpgsql SET search_path = @s@, pg_temp ";
    sql += "CREATE FUNCTION unit_of_new_runs()" + definer + "AS $$ BEGIN " +
           markFrom("new_runs n WHERE n.unit_id IS NOT NULL") +
           " RETURN NULL; END; $$; "
           "CREATE TRIGGER unit_of_new_runs AFTER INSERT ON run REFERENCING NEW TABLE AS new_runs "
           "FOR EACH STATEMENT EXECUTE FUNCTION unit_of_new_runs(); "
           "CREATE FUNCTION unit_of_runs()" +
           definer + "AS $$ BEGIN " +
           markFrom("new_runs n JOIN old_runs o ON o.id = n.id WHERE n.unit_id IS NOT NULL AND o.unit_id IS NULL") +
           " RETURN NULL; END; $$; "
           "CREATE TRIGGER unit_of_runs AFTER UPDATE ON run REFERENCING OLD TABLE AS old_runs NEW TABLE AS new_runs "
           "FOR EACH STATEMENT EXECUTE FUNCTION unit_of_runs(); ";
    // Finished runs, their results and limit sets are kept for every role
    // but the tables' owner (and whoever may act as it); checked once per
    // statement over the rows it touched.
    sql +=
        "CREATE FUNCTION store_owner_acts() RETURNS boolean LANGUAGE sql STABLE SET search_path = @s@, pg_temp "
        "AS $$ SELECT pg_catalog.pg_has_role(current_user, c.relowner, 'USAGE') FROM pg_catalog.pg_class c "
        "WHERE c.oid = '@s@.run'::pg_catalog.regclass $$; ";
    const std::string refuse =
        " AND NOT @s@.store_owner_acts() THEN RAISE EXCEPTION 'a finished run and its results never change' "
        "USING ERRCODE = 'insufficient_privilege'; END IF; RETURN NULL; END; $$; ";
    sql += "CREATE FUNCTION finished_run_kept()" + invoker +
           "AS $$ BEGIN IF EXISTS (SELECT 1 FROM old_runs WHERE outcome IS NOT NULL)" + refuse +
           "CREATE TRIGGER finished_run_kept AFTER UPDATE ON run REFERENCING OLD TABLE AS old_runs "
           "FOR EACH STATEMENT EXECUTE FUNCTION finished_run_kept(); "
           "CREATE TRIGGER finished_run_not_deleted AFTER DELETE ON run REFERENCING OLD TABLE AS old_runs "
           "FOR EACH STATEMENT EXECUTE FUNCTION finished_run_kept(); "
           "CREATE FUNCTION finished_run_not_grown()" +
           invoker +
           "AS $$ BEGIN IF EXISTS (SELECT 1 FROM added a JOIN @s@.run r ON r.id = a.run "
           "WHERE r.outcome IS NOT NULL)" +
           refuse + "CREATE FUNCTION finished_run_results_kept()" + invoker +
           "AS $$ BEGIN IF EXISTS (SELECT 1 FROM removed a JOIN @s@.run r ON r.id = a.run "
           "WHERE r.outcome IS NOT NULL)" +
           refuse;
    for (const std::string table : kRunTables) {
        sql += "CREATE TRIGGER " + table + "_of_finished_run_added AFTER INSERT ON " + table +
               " REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION finished_run_not_grown(); "
               "CREATE TRIGGER " +
               table + "_of_finished_run_moved AFTER UPDATE ON " + table +
               " REFERENCING NEW TABLE AS added FOR EACH STATEMENT EXECUTE FUNCTION finished_run_not_grown(); "
               "CREATE TRIGGER " +
               table + "_of_finished_run_kept AFTER UPDATE ON " + table +
               " REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION finished_run_results_kept(); "
               "CREATE TRIGGER " +
               table + "_of_finished_run_not_deleted AFTER DELETE ON " + table +
               " REFERENCING OLD TABLE AS removed FOR EACH STATEMENT EXECUTE FUNCTION finished_run_results_kept(); ";
    }
    sql += "CREATE FUNCTION owner_alone()" + invoker +
           "AS $$ BEGIN IF NOT @s@.store_owner_acts() THEN RAISE EXCEPTION '% of % is for the store''s owner alone', "
           "TG_OP, TG_TABLE_NAME USING ERRCODE = 'insufficient_privilege'; END IF; RETURN NULL; END; $$; "
           "CREATE TRIGGER limit_set_kept AFTER UPDATE OR DELETE ON limit_set FOR EACH STATEMENT "
           "EXECUTE FUNCTION owner_alone(); ";
    for (const char* table : {"limit_set", "run", "channel_result", "limit_result", "sample", "unit", "capability_day",
                              "store_identity", "schema_version"}) {
        sql += std::string("CREATE TRIGGER ") + table + "_not_truncated BEFORE TRUNCATE ON " + table +
               " FOR EACH STATEMENT EXECUTE FUNCTION owner_alone(); ";
    }
    sql += CapabilityFunctions();
    sql += RowSecurity();
    sql += RevokeOlderRights();
    return sql;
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
    // Who made a run, whether its watch still lives, which store this is;
    // finished runs kept as they are, the units table, who may change what
    // (see "Step 8" above).
    Step{8, FinishedStepSqlite(), FinishedStepPostgres()},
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

std::string WithSchema(std::string sql, const std::string& schema)
{
    for (std::size_t at = sql.find("@s@"); at != std::string::npos; at = sql.find("@s@", at + schema.size())) {
        sql.replace(at, 3, schema);
    }
    return sql;
}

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
    std::string schema;
    if (db.Kind() == Backend::Postgres) {
        // Two benches opening a new store at once: one migrates, the other
        // waits and finds it done. Any role can take this lock, and a step's
        // lock on a table queues every bench behind it: both waits are bounded.
        db.Execute("SET LOCAL lock_timeout = '10s'", {});
        db.Execute("SELECT pg_advisory_xact_lock(4620015)", {});
        schema = db.Query("SELECT quote_ident(current_schema())", {}).front().front().Text();
    }
    const int found = ReadSchemaVersion(db);  // again, now that no one else can change it
    refuseNewer(found);
    if (kSteps.back().version != kSchemaVersion) {
        throw std::logic_error("the schema steps end before this program's version");
    }
    for (const Step& step : kSteps) {
        if (step.version > found && step.version <= target) {
            db.ExecuteScript(db.Kind() == Backend::Sqlite ? step.sqlite : WithSchema(step.postgres, schema));
            const DbValue version{std::int64_t{step.version}};
            db.Execute("UPDATE schema_version SET version = $1", {&version, 1});
        }
    }
    transaction.Commit();
    return found;
}

}  // namespace qm462::results
