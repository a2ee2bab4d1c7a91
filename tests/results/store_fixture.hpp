#pragma once
// A fresh, empty store of each backend for one test: an SQLite file in a
// folder of its own, or a PostgreSQL database of its own on the server that
// libpq's PG* variables name (pg_virtualenv sets them for the test command).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "results/live_unit.hpp"
#include "results/run_record.hpp"
#include "results/store.hpp"
#include "results/store_target.hpp"

namespace qm462::results::test {

// Takes a store back from schema 8 to 7, for tests that make an older store
// by undoing steps (the same text on both backends).
inline constexpr const char* kUndoStep8 =
    "DROP TABLE store_identity; ALTER TABLE run DROP COLUMN made_by; ALTER TABLE run DROP COLUMN timeout_ms; "
    "ALTER TABLE run DROP COLUMN last_seen_ms;";

// Takes a store back from schema 9 to 8 (the same text on both backends).
inline constexpr const char* kUndoStep9 =
    "ALTER TABLE live_unit DROP COLUMN standing; ALTER TABLE live_unit DROP COLUMN operator; "
    "ALTER TABLE live_unit DROP COLUMN report_age_ms;";

// Set in the CTest entry that runs under pg_virtualenv: there a server that
// cannot be reached is a failure, elsewhere the PostgreSQL cases are skipped.
bool PostgresRequired();
bool PostgresAvailable();

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

class FreshStore {
public:
    explicit FreshStore(Backend backend);
    ~FreshStore();
    FreshStore(const FreshStore&) = delete;
    FreshStore& operator=(const FreshStore&) = delete;

    Backend Kind() const { return m_backend; }
    const StoreTarget& Target() const { return m_target; }
    std::unique_ptr<Store> Open() const { return Store::Open(m_target, CreateFile::IfMissing); }
    const TempDir& Dir() const { return m_dir; }
    std::string Database() const { return m_database; }

private:
    Backend m_backend;
    TempDir m_dir;
    std::string m_database;
    StoreTarget m_target;
};

// Runs a statement as the server's administrator (the PG* variables' user).
void PostgresAdmin(const std::string& sql, const std::string& database = "");

// A UUID text for a number, so tests can name runs.
std::string RunId(int n);
RunStart MakeStart(int n, const std::string& unitId, UtcTime started);
std::vector<Sample> MakeSamples(const std::string& runId, int reports);
RunEnd MakeEnd(const std::string& runId, Outcome outcome, UtcTime ended);
RunBatch WholeRun(int n, const std::string& unitId, UtcTime started, Outcome outcome, int reports = 10);

// Waits for a condition with a deadline; false if it never held.
bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline);

std::string BackendName(const testing::TestParamInfo<Backend>& info);

// Skips the test where its backend cannot run here.
#define QM462_NEED_BACKEND(backend)                                                                             \
    do {                                                                                                        \
        if ((backend) == ::qm462::results::Backend::Postgres && !::qm462::results::test::PostgresAvailable()) { \
            if (::qm462::results::test::PostgresRequired()) {                                                   \
                FAIL() << "no PostgreSQL server at the PG* variables' address";                                 \
            }                                                                                                   \
            GTEST_SKIP() << "no PostgreSQL here: run under pg_virtualenv (ctest does)";                         \
        }                                                                                                       \
    } while (false)

}  // namespace qm462::results::test

namespace qm462::results {
// A live row in a failed check: its key, run and progress, not its bytes.
void PrintTo(const LiveUnit& unit, std::ostream* out);
}  // namespace qm462::results
