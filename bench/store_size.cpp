// Bytes on disk per run of a typical test (10 reports x 4 channels, four
// channel results with two limits each), written through the store's own
// path, for SQLite and, where the PG* variables name a server, PostgreSQL.
// Usage: store_size [RUNS]   (default 2000)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "bench/typical_run.hpp"
#include "results/store.hpp"

namespace {

using namespace qm462::results;
using qm462::bench::TypicalRun;
using namespace std::chrono;

// Writes runs drawn from seed 462, the seed store_ingest uses, with one Write per run, and returns
// the wall seconds that took.
double Fill(Store& store, int runs)
{
    std::mt19937_64 random(462);
    const auto begin = steady_clock::now();
    for (int n = 0; n < runs; ++n) {
        store.Write(TypicalRun(random, n));
    }
    return duration<double>(steady_clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
    // atoi gives 0 for a non-number, so that too falls to the usage message.
    if (runs < 1) {
        std::fprintf(stderr, "usage: store_size [RUNS]\n");
        return 2;
    }
    const auto dir = std::filesystem::temp_directory_path() / ("qm462-store-size-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto file = dir / "size.sqlite";
    {
        auto store = Store::Open(ParseStoreTarget(file.string()), CreateFile::IfMissing);
        const double seconds = Fill(*store, runs);
        // A TRUNCATE checkpoint moves the WAL's pages into the main file and empties the WAL, so
        // the main file's size alone counts every run.
        store->Db().Query("PRAGMA wal_checkpoint(TRUNCATE)", {});
        const auto bytes = std::filesystem::file_size(file);
        std::printf("SQLite: %d runs in %.1f s (one transaction per run), %ju bytes: %.0f bytes per run\n", runs,
                    seconds, static_cast<std::uintmax_t>(bytes), static_cast<double>(bytes) / runs);
    }
    std::filesystem::remove_all(dir);
    if (!std::getenv("PGHOST")) {
        std::printf("PostgreSQL: skipped (no PGHOST; run under pg_virtualenv)\n");
        return 0;
    }
    // One database per process id, created through an admin store on the default database and
    // dropped with FORCE at the end.
    const std::string database = "qm462_size_" + std::to_string(::getpid());
    auto admin = Store::Open(ParseStoreTarget("postgresql://"), CreateFile::Never);
    admin->Db().ExecuteScript("CREATE DATABASE " + database);
    {
        auto store = Store::Open(ParseStoreTarget("postgresql:///" + database), CreateFile::Never);
        const double seconds = Fill(*store, runs);
        store->Db().ExecuteScript("VACUUM ANALYZE");
        // Sums pg_total_relation_size, which takes in each table's indexes and TOAST, over the
        // ordinary tables (relkind 'r') of the current schema, so no index is counted twice.
        const auto rows = store->Db().Query(
            "SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = current_schema() AND c.relkind = 'r'",
            {});
        const auto bytes = rows.at(0).at(0).Int();
        // The sample and run tables alone, each with its indexes, each divided per run below.
        const auto samples =
            store->Db().Query("SELECT pg_total_relation_size('sample'), pg_total_relation_size('run')", {});
        std::printf(
            "PostgreSQL: %d runs in %.1f s (one transaction per run), %lld bytes with indexes: %.0f bytes "
            "per run (samples %.0f, run rows %.0f)\n",
            runs, seconds, static_cast<long long>(bytes), static_cast<double>(bytes) / runs,
            static_cast<double>(samples.at(0).at(0).Int()) / runs,
            static_cast<double>(samples.at(0).at(1).Int()) / runs);
    }
    admin->Db().ExecuteScript("DROP DATABASE " + database + " WITH (FORCE)");
    return 0;
}
