// What only PostgreSQL has: an older store that only its owner migrates,
// passwords in URLs, and a server that stops mid-run.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "results/live_state.hpp"
#include "results/pg_connection.hpp"
#include "results/schema.hpp"
#include "results/store_writer.hpp"
#include "store_fixture.hpp"

namespace qm462::results::test {
namespace {

using namespace std::chrono;

// Covers what only PostgreSQL does, against the server named by the PG* environment variables. One
// test builds a store at an older schema with table-wide grants and shows that a bench role may
// not open it. It then lets the owner open the store and checks which rights remain. Another opens
// with a wrong password in several URL forms and inspects each StoreOpenError message. The last
// stops and restarts the test's own cluster while a StoreWriter is mid-run, then counts what
// reached the store.
const UtcTime kT0 = UtcTime{sys_days{year{2026} / 12 / 18}} + hours{9};

class PostgresTest : public testing::Test {
protected:
    void SetUp() override { QM462_NEED_BACKEND(Backend::Postgres); }
};

// The port and host the PG* variables name, for URLs with a user of our own.
std::string Server()
{
    // Falls back to localhost and 5432 when PGHOST or PGPORT is unset; e.g. with only PGPORT=5433
    // set, the result is localhost:5433.
    const char* host = std::getenv("PGHOST");
    const char* port = std::getenv("PGPORT");
    return std::string(host ? host : "localhost") + ":" + (port ? port : "5432");
}

TEST_F(PostgresTest, AnOlderStoreIsTheOwnersToMigrateAndLosesTableWideRightsToChange)
{
    FreshStore fresh(Backend::Postgres);
    {
        // The owner's connection ends with this block, before the bench role exists or tries to
        // open the store.
        PgConnection owner(fresh.Target());
        Migrate(owner, 7);
    }
    const std::string role = "qm462_bench_" + fresh.Database().substr(11);
    PostgresAdmin("CREATE ROLE " + role + " LOGIN PASSWORD 'bench-pw'");
    // What earlier releases' README granted a bench.
    PostgresAdmin("GRANT CONNECT ON DATABASE " + fresh.Database() + " TO " + role + ";", fresh.Database());
    // The last grant gives UPDATE on run to every role through PUBLIC, which the rights check
    // below expects the owner's open to have taken away.
    PostgresAdmin("GRANT SELECT ON schema_version TO " + role +
                      "; GRANT SELECT, INSERT, UPDATE ON limit_set, run, channel_result, limit_result, sample, "
                      "live_unit TO " +
                      role + "; GRANT UPDATE ON run TO PUBLIC;",
                  fresh.Database());
    const StoreTarget bench =
        ParseStoreTarget("postgresql://" + role + ":bench-pw@" + Server() + "/" + fresh.Database());
    // Opening as the bench must fail with a message that points at migrating and does not echo the
    // URL's password.
    try {
        Store::Open(bench, CreateFile::Never);
        ADD_FAILURE() << "the bench role migrated the store";
    } catch (const StoreOpenError& error) {
        const std::string message = error.what();
        EXPECT_NE(message.find("migrate"), std::string::npos) << message;
        EXPECT_EQ(message.find("bench-pw"), std::string::npos) << message;
    }
    // Opening as the owner brings the store to kSchemaVersion, so the rights read next are those
    // the migration left.
    auto owner = Store::Open(fresh.Target(), CreateFile::Never);
    EXPECT_EQ(owner->SchemaVersion(), kSchemaVersion);
    const DbValue name{role};
    // has_table_privilege gives booleans, read as 0 or 1. The bench keeps INSERT on run but loses
    // UPDATE on run and sample, and PUBLIC loses UPDATE on run.
    const auto rights = owner->Db().Query(
        "SELECT has_table_privilege($1, 'run', 'UPDATE'), has_table_privilege($1, 'sample', 'UPDATE'), "
        "has_table_privilege('public', 'run', 'UPDATE'), has_table_privilege($1, 'run', 'INSERT')",
        {&name, 1});
    EXPECT_EQ(rights.front()[0].Int(), 0);
    EXPECT_EQ(rights.front()[1].Int(), 0);
    EXPECT_EQ(rights.front()[2].Int(), 0);
    EXPECT_EQ(rights.front()[3].Int(), 1);
    // The owner closes first. DROP OWNED BY then revokes the role's grants in this database, since
    // DROP ROLE fails while the role still holds privileges.
    owner.reset();
    PostgresAdmin("DROP OWNED BY " + role + "; ", fresh.Database());
    PostgresAdmin("DROP ROLE " + role);
}

TEST_F(PostgresTest, APasswordNeverAppearsInAMessage)
{
    FreshStore fresh(Backend::Postgres);
    // Each URL carries Wr0ng%2Fpw%40x, which percent-decodes to Wr0ng/pw@x. The forms vary the
    // scheme, put the password in the query string, or add a port that is no number.
    const std::string urls[] = {
        "postgresql://postgres:Wr0ng%2Fpw%40x@" + Server() + "/" + fresh.Database(),
        "postgres://nobody:Wr0ng%2Fpw%40x@" + Server() + "/" + fresh.Database(),
        "postgresql://" + Server() + "/" + fresh.Database() + "?user=nobody&password=Wr0ng%2Fpw%40x",
        "postgresql://nobody:Wr0ng%2Fpw%40x@" + Server() + "/" + fresh.Database() + "?port=notaport",
    };
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        try {
            Store::Open(ParseStoreTarget(url), CreateFile::Never);
            ADD_FAILURE() << "opened with a wrong password";
        } catch (const StoreOpenError& error) {
            const std::string message = error.what();
            // Neither the start of the password nor its decoded end may show, and *** must mark
            // where it was cut out.
            EXPECT_EQ(message.find("Wr0ng"), std::string::npos) << message;
            EXPECT_EQ(message.find("pw@x"), std::string::npos) << message;
            EXPECT_NE(message.find("***"), std::string::npos) << message;
        }
    }
}

// The cluster pg_virtualenv made for this test command, if there is one.
std::string OwnCluster()
{
    // Returns "<version> regress" only when PGVERSION is set and that cluster's marker file
    // exists; otherwise it returns empty and the stopping test skips.
    const char* version = std::getenv("PGVERSION");
    if (!version) {
        return {};
    }
    const char* root = std::getenv("PG_CLUSTER_CONF_ROOT");
    const std::string marker =
        std::string(root ? root : "/etc/postgresql") + "/" + version + "/regress/.by_pg_virtualenv";
    return std::ifstream(marker) ? std::string(version) + " regress" : std::string();
}

TEST_F(PostgresTest, AServerStoppedMidRunGetsEverySampleAndOutcomeOnce)
{
    const std::string cluster = OwnCluster();
    if (cluster.empty()) {
        GTEST_SKIP() << "no cluster of this test command's own to stop (run under pg_virtualenv)";
    }
    FreshStore fresh(Backend::Postgres);
    const TempDir outbox;
    WriterOptions options;
    options.store = fresh.Target();
    options.outbox = outbox.Path();
    // Short flush and retry periods let the writer notice both the outage and the restart quickly.
    options.flushEvery = milliseconds{100};
    options.retryEvery = milliseconds{200};
    StoreWriter writer(options);

    const RunBatch a = WholeRun(1, "QM-A", kT0, Outcome::Fail, 30);
    const RunBatch b = WholeRun(2, "QM-B", kT0, Outcome::Pass, 30);
    writer.Begin(a.starts.front());
    writer.Begin(b.starts.front());
    // The two runs' first halves go in interleaved, and the wait makes sure all of them are stored
    // before the server goes down.
    const std::size_t half = a.samples.size() / 2;
    for (std::size_t i = 0; i < half; ++i) {
        writer.Add(a.samples[i]);
        writer.Add(b.samples[i]);
    }
    ASSERT_TRUE(WaitFor([&] { return writer.Status().storeUp && writer.Status().waiting == 0; }, seconds{20}))
        << "waited for the first half to be written";

    // An immediate stop takes the server down without a clean shutdown while both runs are still
    // open in the writer.
    ASSERT_EQ(std::system(("pg_ctlcluster " + cluster + " stop -m immediate").c_str()), 0);
    for (std::size_t i = half; i < a.samples.size(); ++i) {
        writer.Add(a.samples[i]);
        writer.Add(b.samples[i]);
    }
    // Run a ends while the server is down, so its end, like the second halves, must stay queued in
    // the writer until the store is back.
    writer.End(a.ends.front());
    ASSERT_TRUE(WaitFor([&] { return !writer.Status().storeUp && writer.Status().waiting > 0; }, seconds{20}))
        << "waited for the writer to notice the stopped server";
    ASSERT_EQ(std::system(("pg_ctlcluster " + cluster + " start").c_str()), 0);
    writer.End(b.ends.front());

    // Finish waits up to 30 seconds for everything still queued.
    const WriterReport report = writer.Finish(seconds{30});
    EXPECT_TRUE(report.allStored) << report.storeError;
    auto store = fresh.Open();
    const auto runs = store->Runs({});
    ASSERT_EQ(runs.size(), 2u);
    // Run 1 was built failing and run 2 passing, so matching outcomes show both ends arrived.
    EXPECT_EQ(runs[0].end->outcome, Outcome::Fail);
    EXPECT_EQ(runs[1].end->outcome, Outcome::Pass);
    std::size_t samples = 0;
    store->ForEachSample({}, [&](const Sample&) { ++samples; });
    // An exact count shows each sample arrived once; a retry that stored a batch twice would raise
    // it.
    EXPECT_EQ(samples, a.samples.size() + b.samples.size());
    EXPECT_EQ(store->ChannelResults(RunId(1)), a.ends.front().channels);
}

}  // namespace
}  // namespace qm462::results::test
