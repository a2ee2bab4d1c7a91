// The board's store access reads and cannot write: SQLite opened read-only,
// PostgreSQL sessions in read-only transactions; a store of another schema
// version is refused rather than migrated.

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "results/schema.hpp"

namespace qm462::board::test {
namespace {

// Runs on both backends. Writer() is the fixture's writable connection, and the reader is opened
// separately.
class ReadOnlyTest : public BoardTest {};

TEST_P(ReadOnlyTest, TheReadersConnectionRefusesEveryWrite)
{
    results::PutLive(Writer().Db(), RunningUnit(1, "192.168.1.21", "QM462-1"));
    const auto reader = results::Store::OpenReadOnly(m_fresh->Target());
    EXPECT_EQ(results::ReadLive(reader->Db()).size(), 1u);
    // The three refused writes cover a row write, a delete and a schema change; each must throw
    // DbError.
    EXPECT_THROW(results::PutLive(reader->Db(), RunningUnit(2, "192.168.1.22", "QM462-2")), results::DbError);
    EXPECT_THROW(reader->Db().Execute("DELETE FROM live_unit", {}), results::DbError);
    EXPECT_THROW(reader->Db().ExecuteScript("CREATE TABLE intruder (x INTEGER)"), results::DbError);
    // The writer still sees exactly one row, so none of the refused writes took effect.
    EXPECT_EQ(results::ReadLive(Writer().Db()).size(), 1u);
}

TEST_P(ReadOnlyTest, AStoreOfAnotherSchemaVersionIsRefusedNotMigrated)
{
    const results::DbValue older{std::int64_t{results::kSchemaVersion - 1}};
    // The writer sets the stored version one below the version this build expects.
    Writer().Db().Execute("UPDATE schema_version SET version = $1", {&older, 1});
    try {
        results::Store::OpenReadOnly(m_fresh->Target());
        FAIL() << "an older store was opened";
    } catch (const results::StoreOpenError& error) {
        EXPECT_NE(std::string(error.what()).find("schema version " + std::to_string(results::kSchemaVersion - 1)),
                  std::string::npos)
            << error.what();
    }
    // The version is still the older one, so the refused open did not migrate the store.
    EXPECT_EQ(Writer().SchemaVersion(), results::kSchemaVersion - 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, ReadOnlyTest, testing::Values(Backend::Sqlite, Backend::Postgres),
                         results::test::BackendName);

}  // namespace
}  // namespace qm462::board::test
