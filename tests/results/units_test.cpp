// Each unit's first run, kept by the store's trigger: two writers whose
// batches share units, in any order, wait for each other but never in a circle.

#include <gtest/gtest.h>

#include <future>

#include "results/limits_hash.hpp"
#include "results/pg_connection.hpp"
#include "store_fixture.hpp"

namespace qm462::results::test {
namespace {

using namespace std::chrono;

const UtcTime kT0 = UtcTime{sys_days{year{2026} / 12 / 18}} + hours{9};

// An INSERT of runs of these units, at these starts, in this order.
std::size_t InsertRuns(DbConnection& db, const std::vector<std::pair<std::string, std::int64_t>>& runs, int& serial)
{
    std::string sql =
        "INSERT INTO run (run_uuid, station, operator, unit_address, unit_id, software_version, window_length, "
        "limits_hash, started_ms) SELECT v.id::uuid, 'st', 'op', 'addr', v.unit, 'v', 10, l.hash, v.started "
        "FROM limit_set l, (VALUES ";
    std::vector<DbValue> values;
    for (const auto& [unit, started] : runs) {
        const std::size_t at = values.size();
        sql += (at == 0 ? "($" : ", ($") + std::to_string(at + 1) + "::text, $" + std::to_string(at + 2) + "::text, $" +
               std::to_string(at + 3) + "::bigint)";
        values.emplace_back(RunId(++serial));
        values.emplace_back(unit);
        values.emplace_back(started);
    }
    sql += ") v (id, unit, started)";
    return db.Execute(sql, values);
}

TEST(PostgresUnits, TwoWritersSharingUnitsInOppositeOrdersNeverDeadlock)
{
    QM462_NEED_BACKEND(Backend::Postgres);
    FreshStore fresh(Backend::Postgres);
    auto store = fresh.Open();
    store->Write(WholeRun(1, "QM-A", kT0, Outcome::Pass));  // the limit set, and units whose first run is late
    store->Write(WholeRun(2, "QM-B", kT0, Outcome::Pass));
    const std::int64_t t0 = kT0.time_since_epoch().count();
    int serial = 100;

    PgConnection first(fresh.Target());
    PgConnection second(fresh.Target());
    first.ExecuteScript("SET lock_timeout = '20s'");
    second.ExecuteScript("SET lock_timeout = '20s'");
    DbTransaction one(first);
    InsertRuns(first, {{"QM-A", t0 - 1000}}, serial);  // holds QM-A
    // One statement of earlier runs of both units, QM-B named first: it
    // waits for QM-A before it takes QM-B, so the first writer gets QM-B.
    auto other = std::async(std::launch::async, [&] {
        int otherSerial = 200;
        DbTransaction two(second);
        InsertRuns(second, {{"QM-B", t0 - 2000}, {"QM-A", t0 - 2000}}, otherSerial);
        two.Commit();
    });
    ASSERT_TRUE(WaitFor(
        [&] {
        return !store->Db()
                    .Query(
                        "SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                        "datname = current_database()",
                        {})
                    .empty();
        },
        seconds{20}))
        << "waited for the second writer to wait for the first";
    EXPECT_NO_THROW(InsertRuns(first, {{"QM-B", t0 - 1000}}, serial));
    one.Commit();
    EXPECT_NO_THROW(other.get());

    const auto units = store->Db().Query("SELECT unit_id, first_started_ms FROM unit ORDER BY unit_id", {});
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0][1].Int(), t0 - 2000);
    EXPECT_EQ(units[1][1].Int(), t0 - 2000);
}

}  // namespace
}  // namespace qm462::results::test
