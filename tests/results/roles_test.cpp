// The rights of results/roles.sql on PostgreSQL, tried as each role: what a
// bench may not change stays as it was, and what every role may read, it reads.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "results/live_state.hpp"
#include "results/pg_connection.hpp"
#include "results/schema.hpp"
#include "store_fixture.hpp"

namespace qm462::results::test {
namespace {

using namespace std::chrono;

// Tests the rights of results/roles.sql on PostgreSQL by logging in as two bench roles and a board
// role, each made from README's own CREATE ROLE line. RolesTest opens a fresh store as owner,
// applies roles.sql twice and creates the roles, and OpenAll then opens a store as each. Benches
// try updates, deletes, locks and forged rows, and Contents compares every table's text before and
// after. Other tests show that temporary tables cannot redirect the owner's triggers, check the
// search_path of each security-definer function, and run the program's read commands as a bench
// and as the board.
const UtcTime kT0 = UtcTime{sys_days{year{2026} / 12 / 18}} + hours{9};

// Reads from the source tree; a missing file gives an empty string, which the README test asserts
// against.
std::string SourceFile(const char* name)
{
    std::ifstream in(std::string(QM462_SOURCE_DIR) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// README's block of roles.sql, and its statement that makes one bench's role.
std::string ReadmeBlock(const std::string& readme, const std::string& opening)
{
    const std::size_t start = readme.find("```sql\n" + opening);
    if (start == std::string::npos) {
        return {};
    }
    // The 7 skips the fence ```sql plus its newline (three backticks, three letters, one newline),
    // so the block starts at opening itself and runs to the next fence. With no such block the
    // result is empty.
    const std::size_t body = start + 7;
    return readme.substr(body, readme.find("```", body) - body);
}

std::string Server()
{
    const char* host = std::getenv("PGHOST");
    const char* port = std::getenv("PGPORT");
    return std::string(host ? host : "localhost") + ":" + (port ? port : "5432");
}

TEST(RolesFile, ReadmeShowsRolesSqlAsItIs)
{
    const std::string file = SourceFile("results/roles.sql");
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(ReadmeBlock(SourceFile("README.md"), "-- The store's roles"), file);
}

// Every table's rows as text, to tell that nothing changed.
std::string Contents(Store& owner)
{
    // Joins each table's name with its rows. ORDER BY 1 sorts the rows' text forms, so the string
    // does not depend on physical order, and any change to a listed table changes it.
    std::string all;
    for (const char* table : {"limit_set", "run", "channel_result", "limit_result", "sample", "live_unit", "unit",
                              "capability_day", "schema_version", "store_identity"}) {
        all += table;
        for (const DbRow& row : owner.Db().Query(std::string("SELECT t::text FROM ") + table + " t ORDER BY 1", {})) {
            all += "\n" + row[0].Text();
        }
        all += "\n";
    }
    return all;
}

LiveUnit Live(const std::string& station, int run)
{
    LiveUnit live;
    live.station = station;
    live.unitAddress = "192.168.1.21";
    live.runId = RunId(run);
    live.state = "measuring 0 of 10";
    return live;
}

class RolesTest : public testing::Test {
protected:
    void SetUp() override
    {
        QM462_NEED_BACKEND(Backend::Postgres);
        m_fresh = std::make_unique<FreshStore>(Backend::Postgres);
        m_owner = m_fresh->Open();
        PostgresAdmin(SourceFile("results/roles.sql"), m_fresh->Database());
        // Applying roles.sql a second time must succeed, so the file can be rerun on an existing
        // store.
        PostgresAdmin(SourceFile("results/roles.sql"), m_fresh->Database());  // again: harmless
        // Each bench's role made by README's one statement.
        const std::string readme = SourceFile("README.md");
        const std::size_t at = readme.find("CREATE ROLE bench_7 ");
        ASSERT_NE(at, std::string::npos) << "README makes no bench role";
        const std::string statement = readme.substr(at, readme.find('\n', at) - at);
        const std::string suffix = m_fresh->Database().substr(11);
        // m_roles ends as bench A, bench B, board, matching the indexes As and OpenAll use.
        for (const std::string& name : {"bench_a_" + suffix, "bench_b_" + suffix, "board_" + suffix}) {
            // Only the text up to the first semicolon is kept, so each role gets exactly one
            // statement.
            std::string sql = statement.substr(0, statement.find(';') + 1);
            sql.replace(sql.find("bench_7"), 7, name);
            // README's quoted ellipsis becomes the password the URLs built by As log in with.
            sql.replace(sql.find("'…'"), std::string("'…'").size(), "'role-pw'");
            if (name.starts_with("board")) {
                // The name is already replaced, so rfind finds the statement's last remaining
                // bench, which becomes board for the board role. A statement without it would make
                // replace throw.
                sql.replace(sql.rfind("bench"), 5, "board");
            }
            PostgresAdmin(sql);
            m_roles.push_back(name);
        }
    }
    void TearDown() override
    {
        // Every session closes before the fresh store is released, and the roles are dropped last.
        m_a.reset();
        m_b.reset();
        m_board.reset();
        m_owner.reset();
        m_fresh.reset();
        for (const std::string& role : m_roles) {
            PostgresAdmin("DROP ROLE IF EXISTS " + role);
        }
    }

    StoreTarget As(std::size_t role) const
    {
        return ParseStoreTarget("postgresql://" + m_roles[role] + ":role-pw@" + Server() + "/" + m_fresh->Database());
    }
    void OpenAll()
    {
        m_a = Store::Open(As(0), CreateFile::Never);
        m_b = Store::Open(As(1), CreateFile::Never);
        m_board = Store::OpenReadOnly(As(2));
    }

    std::unique_ptr<FreshStore> m_fresh;
    std::unique_ptr<Store> m_owner;
    std::vector<std::string> m_roles;
    std::unique_ptr<Store> m_a, m_b, m_board;
};

// A statement that must be refused, or change nothing; the session stays usable.
void ExpectNothingChanged(Store& owner, Store& as, const std::string& sql, std::span<const DbValue> params = {})
{
    SCOPED_TRACE(sql);
    const std::string before = Contents(owner);
    // Either outcome passes: a refused statement throws DbError, and an allowed one must match no
    // rows. A refusal can leave the transaction aborted, so ROLLBACK makes the session usable for
    // the next statement.
    try {
        if (params.empty()) {
            as.Db().ExecuteScript(sql);
        } else {
            as.Db().Execute(sql, params);
        }
    } catch (const DbError&) {
        as.Db().ExecuteScript("ROLLBACK");
    }
    EXPECT_EQ(Contents(owner), before);
}

TEST_F(RolesTest, ABenchChangesNothingFinishedAndNothingOfAnotherBench)
{
    OpenAll();
    // Run 1 is A's finished run, run 2 has only started, and run 3 is B's finished run.
    m_a->Write(WholeRun(1, "QM-1", kT0, Outcome::Fail));  // A's finished run
    RunBatch running = WholeRun(2, "QM-2", kT0 + minutes{1}, Outcome::Pass);
    RunBatch start;
    start.starts = running.starts;
    m_a->Write(start);  // A's run, still running
    // Writing the same start twice, and the live row twice, must both succeed.
    m_a->Write(start);  // again: nothing refused
    PutLive(m_a->Db(), Live("bench-a", 2));
    PutLive(m_a->Db(), Live("bench-a", 2));  // replaced, as every half second
    m_b->Write(WholeRun(3, "QM-3", kT0, Outcome::Pass));

    const DbValue run1{RunId(1)};
    const DbValue run2{RunId(2)};
    // Covers changes to finished rows and to tables only the triggers fill, plus deletes,
    // truncates, schema changes and the store's identity rows. A must be refused each one or
    // change nothing.
    for (const char* sql : {
             "UPDATE run SET outcome = 'PASS' WHERE outcome = 'FAIL'",
             "UPDATE run SET outcome = NULL WHERE outcome = 'FAIL'",
             "UPDATE run SET unit_id = 'QM-9' WHERE outcome IS NOT NULL",
             "UPDATE run SET started_ms = 0",
             "UPDATE run SET made_by = 'someone'",
             "UPDATE channel_result SET rssi_mean = -40",
             "UPDATE limit_result SET passed = true",
             "UPDATE sample SET rssi = -40",
             "UPDATE limit_set SET limits = '{}'",
             "UPDATE capability_day SET n = 1",
             "UPDATE unit SET first_started_ms = 0",
             "INSERT INTO unit VALUES ('QM-9', 0, gen_random_uuid())",
             "INSERT INTO capability_day SELECT limits_hash, 0, 'rssi', 1, 5, 0, 0 FROM limit_set",
             "DELETE FROM sample",
             "DELETE FROM run",
             "DELETE FROM live_unit",
             "TRUNCATE run CASCADE",
             "TRUNCATE sample",
             "TRUNCATE live_unit",
             "DROP TABLE sample",
             "ALTER TABLE run DISABLE TRIGGER ALL",
             "CREATE INDEX run_by_station ON run (station)",
             "CREATE TABLE x (a INTEGER)",
             "CREATE TRIGGER x AFTER INSERT ON run EXECUTE FUNCTION unit_of_new_runs()",
             "UPDATE schema_version SET version = 1",
             "UPDATE store_identity SET id = 'other'",
         }) {
        ExpectNothingChanged(*m_owner, *m_a, sql);
    }
    // Locks that would stop other writers are refused, not waited for.
    for (const char* lock : {"ACCESS EXCLUSIVE", "EXCLUSIVE", "SHARE", "SHARE UPDATE EXCLUSIVE"}) {
        for (const char* table : {"run", "sample", "live_unit", "unit", "capability_day"}) {
            // NOWAIT keeps the test from waiting on another session. ROLLBACK ends the transaction
            // that the failed script left open.
            const std::string sql = std::string("BEGIN; LOCK TABLE ") + table + " IN " + lock + " MODE NOWAIT; COMMIT";
            SCOPED_TRACE(sql);
            EXPECT_THROW(m_a->Db().ExecuteScript(sql), DbError);
            m_a->Db().ExecuteScript("ROLLBACK");
        }
    }
    // Rows added under a finished run, A's own or B's.
    for (const DbValue& run : {run1, DbValue{RunId(3)}}) {
        ExpectNothingChanged(*m_owner, *m_a,
                             "INSERT INTO sample (run, report, channel, offset_ms, multipath, valid, pilot, stereo) "
                             "SELECT id, 99, 1, 0, '0', '1', '1', '1' FROM run WHERE run_uuid = $1",
                             {&run, 1});
        ExpectNothingChanged(*m_owner, *m_a,
                             "INSERT INTO channel_result (run, channel, faults) SELECT id, 9, '[]' FROM run "
                             "WHERE run_uuid = $1",
                             {&run, 1});
    }
    // B may not finish A's run, add under it, change A's live row, or make a run as A.
    const DbValue outcome{std::string("FAIL")};
    const std::array finish = {run2, outcome};
    ExpectNothingChanged(*m_owner, *m_b, "UPDATE run SET outcome = $2, ended_ms = 1 WHERE run_uuid = $1", finish);
    ExpectNothingChanged(*m_owner, *m_b,
                         "INSERT INTO sample (run, report, channel, offset_ms, multipath, valid, pilot, stereo) "
                         "SELECT id, 99, 1, 0, '0', '1', '1', '1' FROM run WHERE run_uuid = $1",
                         {&run2, 1});
    {
        const std::string before = Contents(*m_owner);
        // B writing a live row for station bench-a must throw DbError and leave every table as it
        // was.
        EXPECT_THROW(PutLive(m_b->Db(), Live("bench-a", 3)), DbError);
        EXPECT_EQ(Contents(*m_owner), before);
    }
    const std::array forged = {DbValue{RunId(4)}, DbValue{m_roles[0]}};
    ExpectNothingChanged(*m_owner, *m_b,
                         "INSERT INTO run (run_uuid, station, operator, unit_address, software_version, "
                         "window_length, limits_hash, started_ms, made_by) SELECT $1, 's', 'o', 'a', 'v', 10, "
                         "limits_hash, 0, $2 FROM limit_set LIMIT 1",
                         forged);
    // The board reads and writes nothing.
    for (const char* sql : {"INSERT INTO live_unit SELECT * FROM live_unit", "UPDATE run SET last_seen_ms = 0",
                            "BEGIN; LOCK TABLE run IN ROW EXCLUSIVE MODE; COMMIT"}) {
        // The board, opened read-only, may neither insert, update nor take a ROW EXCLUSIVE lock.
        ExpectNothingChanged(*m_owner, *m_board, sql);
    }

    // A lock on another bench's rows is not A's to take: B finishes its run
    // while A holds what it could select FOR UPDATE.
    {
        DbTransaction hold(m_a->Db());
        // Inside one transaction, A's FOR UPDATE over runs made by others returns no rows, and FOR
        // UPDATE on channel_result is refused outright.
        EXPECT_EQ(m_a->Db().Query("SELECT id FROM run WHERE made_by <> current_user FOR UPDATE", {}).size(), 0u);
        EXPECT_THROW(m_a->Db().Query("SELECT run FROM channel_result FOR UPDATE", {}), DbError);
    }
    const RunBatch bRun = WholeRun(5, "QM-5", kT0, Outcome::Pass);
    RunBatch bStart;
    bStart.starts = bRun.starts;
    m_b->Write(bStart);
    PutLive(m_b->Db(), Live("bench-b", 5));
    {
        DbTransaction hold(m_a->Db());
        // A holds row locks on everything it can select in run and live_unit while B writes.
        m_a->Db().Query("SELECT id FROM run FOR UPDATE", {});
        m_a->Db().Query("SELECT station FROM live_unit FOR UPDATE", {});
        // If A's locks covered B's rows, B would wait. The two-second lock_timeout turns that wait
        // into an error, so the test fails rather than hangs.
        m_b->Db().ExecuteScript("SET lock_timeout = '2s'");
        m_b->Write(bRun);
        PutLive(m_b->Db(), Live("bench-b", 5));
    }
    // A finishes its own run; its rows are then A's for good.
    m_a->Write(running);
    EXPECT_EQ(m_owner->Runs({.runId = RunId(2)}).front().end->outcome, Outcome::Pass);
    for (const auto& run : m_owner->Runs({})) {
        EXPECT_TRUE(run.end.has_value()) << run.start.runId;
    }
    // The owner may correct anything.
    EXPECT_EQ(m_owner->Db().Execute("UPDATE run SET outcome = 'INCOMPLETE' WHERE run_uuid = $1", {&run1, 1}), 1u);
}

TEST_F(RolesTest, ABenchsTemporaryTablesDoNotStandInForTheStoresInTheOwnersTriggers)
{
    OpenAll();
    RunBatch run = WholeRun(1, "QM-1", kT0, Outcome::Pass);
    RunBatch start;
    start.starts = run.starts;
    m_a->Write(start);
    // Temporary tables named run, capability_day and unit shadow the store's tables in A's session
    // for unqualified names.
    m_a->Db().ExecuteScript(
        "CREATE TEMP TABLE run (id BIGINT, run_uuid UUID, unit_id TEXT, limits_hash TEXT, started_ms BIGINT, "
        "outcome TEXT); CREATE TEMP TABLE capability_day (LIKE public.capability_day); "
        "CREATE TEMP TABLE unit (LIKE public.unit)");
    // The temporary run holds a made-up unit, limits hash and times. The real insert and update
    // name public, so only the owner's triggers could pick up the made-up values.
    m_a->Db().ExecuteScript(
        "INSERT INTO pg_temp.run SELECT id, run_uuid, 'QM-FAKE', 'chosen', 0, 'PASS' FROM public.run; "
        "INSERT INTO public.channel_result (run, channel, rssi_mean, snr_mean, faults) "
        "SELECT id, 1, -10, 50, '[]' FROM public.run; "
        "UPDATE public.run SET outcome = 'PASS', ended_ms = started_ms + 1");
    m_a->Db().ExecuteScript("DROP TABLE pg_temp.run, pg_temp.capability_day, pg_temp.unit");
    // The capability row comes from the real run: no limits hash 'chosen', one rssi value of -10
    // giving n 1 and mean -10, and unit QM-1 rather than QM-FAKE.
    EXPECT_TRUE(m_owner->Db().Query("SELECT 1 FROM capability_day WHERE limits_hash = 'chosen'", {}).empty());
    const auto rows = m_owner->Db().Query("SELECT n, mean FROM capability_day WHERE measure = 'rssi'", {});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].Int(), 1);
    EXPECT_EQ(rows[0][1].Real(), -10);
    EXPECT_EQ(m_owner->Db().Query("SELECT unit_id FROM unit", {}).front().front().Text(), "QM-1");
}

TEST_F(RolesTest, EveryFunctionWithTheOwnersRightsSearchesTheStoresSchemaThenPgTempOnly)
{
    // Lists every security-definer function in the store's schema, with its settings joined by
    // ';'.
    const auto functions = m_owner->Db().Query(
        "SELECT p.proname, array_to_string(p.proconfig, ';') FROM pg_proc p "
        "WHERE p.prosecdef AND p.pronamespace = (SELECT oid FROM pg_namespace WHERE nspname = current_schema())",
        {});
    EXPECT_GE(functions.size(), 4u);
    for (const DbRow& function : functions) {
        // A function without settings gives NULL, which is compared as an empty string so the
        // failure names the function. Putting pg_temp last keeps temporary tables from shadowing
        // the store's tables.
        EXPECT_EQ(function[1].Null() ? "" : function[1].Text(), "search_path=public, pg_temp") << function[0].Text();
    }
}

std::pair<int, std::string> RunCommand(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return {-1, "popen failed"};
    }
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, got);
    }
    const int status = ::pclose(pipe);
    // Returns -1 when popen fails or the command did not exit normally, such as on a signal;
    // otherwise returns its exit code, with stderr already folded into the output.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(RolesTest, EveryRoleReadsWhatEveryReadCommandNeeds)
{
    const char* program = std::getenv("QM462_RESULTS");
    if (!program) {
        GTEST_SKIP() << "QM462_RESULTS is not set (ctest sets it)";
    }
    OpenAll();
    for (int n = 1; n <= 3; ++n) {
        // Three runs one minute apart, with run 2 failing.
        RunBatch run = WholeRun(n, "QM-" + std::to_string(n), kT0 + minutes{n}, n == 2 ? Outcome::Fail : Outcome::Pass);
        run.starts.front().limits = nlohmann::json::parse(R"({"min-rssi":-90,"min-snr":1})");
        // Each channel's means rise by n, so run 1 sits one above the built values and run 3 three
        // above. The dereference expects both means to be set.
        for (ChannelResult& channel : run.ends.front().channels) {
            *channel.rssiMean += n;
            *channel.snrMean += n;
        }
        m_a->Write(run);
    }
    // Role 0 is bench A and role 2 is the board; each must run every command with exit status 0.
    for (std::size_t role : {0u, 2u}) {
        const std::string url = "postgresql://" + m_roles[role] + ":role-pw@" + Server() + "/" + m_fresh->Database();
        for (const std::string command :
             {"runs", "history QM-1", "yield --since 2026-12-01 --by day", "pareto --since 2026-12-01",
              "cpk --since 2026-12-01", "cpk --measure rssi --channel 1 --since 2026-12-01 --series"}) {
            SCOPED_TRACE(m_roles[role] + ": " + command);
            const auto [status, output] = RunCommand(std::string(program) + " --store '" + url + "' " + command);
            EXPECT_EQ(status, 0) << output;
        }
    }
}

}  // namespace
}  // namespace qm462::results::test
