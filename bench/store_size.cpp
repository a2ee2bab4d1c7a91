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

#include "results/store.hpp"

namespace {

using namespace qm462::results;
using namespace std::chrono;

std::string Uuid(std::mt19937_64& random)
{
    char text[40];
    const unsigned long long a = random();
    const unsigned long long b = random();
    std::snprintf(text, sizeof text, "%08llx-%04llx-4%03llx-8%03llx-%012llx", a >> 32, (a >> 16) & 0xFFFF, a & 0xFFF,
                  b >> 52, b & 0xFFFFFFFFFFFFull);
    return text;
}

RunBatch TypicalRun(std::mt19937_64& random, int n)
{
    std::normal_distribution<double> noise(0, 1.5);
    RunBatch batch;
    RunStart start;
    start.runId = Uuid(random);
    start.station = "bench-" + std::to_string(n % 20);
    start.operatorName = "operator-" + std::to_string(n % 7);
    start.unitAddress = "192.168.10." + std::to_string(n % 64 + 10);
    start.unit = UnitIdentity{"QM462-" + std::to_string(100000 + n), 0x010203, "1.2.3"};
    start.softwareVersion = "1.0.2";
    start.window = 10;
    start.limits =
        nlohmann::json::parse(R"({"min-rssi":-78,"min-snr":18,"max-multipath":20,"freq":[98.5,87.5,104.3,108]})");
    start.started = UtcTime{sys_days{year{2026} / 12 / 1}} + seconds{n * 15};
    batch.starts.push_back(start);
    for (int report = 1; report <= 10; ++report) {
        for (int channel = 1; channel <= 4; ++channel) {
            batch.samples.push_back({start.runId, report, channel, report * 1000 + channel * 3,
                                     std::round(-45 - 5 * channel + noise(random)),
                                     std::round(28 - channel + noise(random)), "0", "1", "1", "1"});
        }
    }
    RunEnd end;
    end.runId = start.runId;
    end.ended = start.started + seconds{11};
    end.outcome = n % 33 == 0 ? Outcome::Fail : Outcome::Pass;
    for (int channel = 1; channel <= 4; ++channel) {
        ChannelResult c;
        c.channel = channel;
        c.freqKhz = 98500;
        c.rssiMean = -45.3 - 5 * channel;
        c.rssiMeanMin = *c.rssiMean - 1;
        c.rssiMeanMax = *c.rssiMean + 1;
        c.snrMean = 27.1 - channel;
        c.snrMeanMin = *c.snrMean - 1;
        c.snrMeanMax = *c.snrMean + 1;
        c.worstMultipath = 0;
        c.valid = c.pilot = c.stereo = "1";
        c.limits = {{"min-rssi", true, *c.rssiMeanMin, "-51.3"}, {"min-snr", true, *c.snrMeanMin, "25.1"}};
        end.channels.push_back(c);
    }
    if (end.outcome == Outcome::Fail) {
        end.reasons = {"ch4 min-rssi -78: -80.5"};
    }
    batch.ends.push_back(end);
    return batch;
}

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
    const std::string database = "qm462_size_" + std::to_string(::getpid());
    auto admin = Store::Open(ParseStoreTarget("postgresql://"), CreateFile::Never);
    admin->Db().ExecuteScript("CREATE DATABASE " + database);
    {
        auto store = Store::Open(ParseStoreTarget("postgresql:///" + database), CreateFile::Never);
        const double seconds = Fill(*store, runs);
        store->Db().ExecuteScript("VACUUM ANALYZE");
        const auto rows = store->Db().Query(
            "SELECT sum(pg_total_relation_size(c.oid)) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
            "WHERE n.nspname = current_schema() AND c.relkind = 'r'",
            {});
        const auto bytes = rows.at(0).at(0).Int();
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
