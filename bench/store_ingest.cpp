// Rows per second into the store: runs written through the store's own path
// in the batches the watch's writer makes (64 units at 2 reports a second,
// one batch a second: the starts, then each second's samples, then the
// verdicts), beside the backend's bare bulk load of the same rows into an
// empty store of the same schema in the same process: SQLite one prepared
// INSERT per table in one transaction, PostgreSQL COPY. Also the store's
// path with everything in one batch, which tells per-row cost from
// per-commit cost. PostgreSQL where PGHOST is set (run under pg_virtualenv).
// Usage: store_ingest [RUNS [REPEAT]]   (default 2048 runs, a multiple of 64;
// the best of 3)

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <memory>
#include <pqxx/pqxx>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "bench/typical_run.hpp"
#include "results/limits_hash.hpp"
#include "results/store.hpp"

namespace {

using namespace qm462::results;
using namespace std::chrono;

// Runs are grouped 64 at a time as units tested side by side; main accepts only a positive
// multiple of it, so every group WatchBatches forms is full.
constexpr int kUnits = 64;
// Report numbers per watch batch: at two reports a second this makes one batch, and so one Write,
// per second.
constexpr int kReportsPerBatch = 2;

// Every run, whole; rows = run rows + samples + channel results + limit results.
struct Line {
    std::vector<RunBatch> runs;
    // Counted as the tables will hold them, so rows/s compares like with like, with limit_set's
    // single row left out: a typical run gives 1 + 40 + 4 x (1 + 2) = 53, so 2048 runs give
    // 108544.
    std::size_t rows = 0;
};

// The fixed seed 462 gives every call the same runs, so each path and round writes identical data;
// store_size draws from the same seed.
Line MakeLine(int count)
{
    Line line;
    std::mt19937_64 random(462);
    for (int n = 0; n < count; ++n) {
        RunBatch run = qm462::bench::TypicalRun(random, n);
        line.rows += 1 + run.samples.size();
        // Channel results and their limits are counted from the first end only, as each typical
        // run has exactly one.
        for (const ChannelResult& c : run.ends.front().channels) {
            line.rows += 1 + c.limits.size();
        }
        line.runs.push_back(std::move(run));
    }
    return line;
}

// What the watch's writer hands the store for 64 units run side by side:
// the starts, the unit identities, then two reports of every unit a batch,
// the verdicts with the last.
std::vector<RunBatch> WatchBatches(const Line& line)
{
    std::vector<RunBatch> batches;
    for (std::size_t first = 0; first < line.runs.size(); first += kUnits) {
        const std::size_t last = std::min(first + kUnits, line.runs.size());
        // The report count is read off the group's first run as its sample count over four
        // channels: 40 samples give 10 reports, so report takes 1, 3, 5, 7, 9, five batches per
        // group and 160 for 2048 runs.
        const int reports = static_cast<int>(line.runs[first].samples.size() / 4);
        for (int report = 1; report <= reports; report += kReportsPerBatch) {
            RunBatch batch;
            for (std::size_t n = first; n < last; ++n) {
                const RunBatch& run = line.runs[n];
                // Only the group's first batch carries starts; the unit identity goes into
                // batch.units keyed by run id, and the start's own copy is cleared.
                if (report == 1) {
                    RunStart start = run.starts.front();
                    batch.units.emplace_back(start.runId, *start.unit);
                    start.unit.reset();
                    batch.starts.push_back(std::move(start));
                }
                for (const Sample& s : run.samples) {
                    // A batch takes the reports in [report, report + 2): the batch for report 3
                    // holds reports 3 and 4.
                    if (s.report >= report && s.report < report + kReportsPerBatch) {
                        batch.samples.push_back(s);
                    }
                }
                // True only in the group's last batch: with 10 reports 9 + 2 > 10 while 7 + 2 is
                // not, so the verdicts go with the final samples.
                if (report + kReportsPerBatch > reports) {
                    batch.ends.push_back(run.ends.front());
                }
            }
            batches.push_back(std::move(batch));
        }
    }
    return batches;
}

RunBatch OneBatch(const Line& line)
{
    RunBatch all;
    for (const RunBatch& run : line.runs) {
        // Append is given a copy, so line stays whole for the bare load and the later rounds.
        all.Append(RunBatch(run));
    }
    return all;
}

// Wall time of work on the monotonic clock, so a clock adjustment during a round does not skew it.
double Seconds(const std::function<void()>& work)
{
    const auto begin = steady_clock::now();
    work();
    return duration<double>(steady_clock::now() - begin).count();
}

// Lists such as faults and reasons are written as JSON array text, the same way on both bare
// paths.
std::string JsonTexts(const std::vector<std::string>& texts) { return nlohmann::json(texts).dump(); }

// Times go in as whole milliseconds since the epoch; any finer part is dropped.
std::int64_t Millis(UtcTime t) { return duration_cast<milliseconds>(t.time_since_epoch()).count(); }

// The rows of every table, to show both paths wrote the same.
std::string TableCounts(Store& store)
{
    std::string counts;
    for (const char* table : {"run", "sample", "channel_result", "limit_result"}) {
        const auto rows = store.Db().Query(std::string("SELECT COUNT(*) FROM ") + table, {});
        counts += std::string(counts.empty() ? "" : ", ") + table + " " + std::to_string(rows.at(0).at(0).Int());
    }
    return counts;
}

// --- SQLite, bare ---------------------------------------------------------

class Sqlite {
public:
    // sqlite3_open creates a missing file, but Measure has already opened a store on this name, so
    // the schema is in place.
    explicit Sqlite(const std::filesystem::path& file)
    {
        if (sqlite3_open(file.c_str(), &m_db) != SQLITE_OK) {
            throw std::runtime_error("cannot open " + file.string() + ": " + sqlite3_errmsg(m_db));
        }
        // The store's own settings: a bare load with weaker ones would not be the same work.
        Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA foreign_keys=ON; PRAGMA cache_size=-65536;");
    }
    // close_v2 keeps the connection alive until any statement still unfinalized is finalized.
    ~Sqlite() { sqlite3_close_v2(m_db); }
    Sqlite(const Sqlite&) = delete;
    Sqlite& operator=(const Sqlite&) = delete;

    // Runs one or several semicolon-separated statements, wanting no rows; a failure throws with
    // the SQL text.
    void Exec(const char* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(m_db));
        }
    }

    // One prepared statement reused for every row, so each table's SQL is parsed once per load.
    class Insert {
    public:
        Insert(Sqlite& db, const char* sql) : m_db(db.m_db)
        {
            if (sqlite3_prepare_v2(m_db, sql, -1, &m_statement, nullptr) != SQLITE_OK) {
                throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(m_db));
            }
        }
        ~Insert() { sqlite3_finalize(m_statement); }
        Insert(const Insert&) = delete;
        Insert& operator=(const Insert&) = delete;

        // Binds the values in order to parameters 1..N (the comma fold runs left to right), steps
        // once and resets for the next row; any result but SQLITE_DONE, a constraint failure for
        // one, throws.
        template <typename... Values>
        void Row(const Values&... values)
        {
            int index = 0;
            (Bind(++index, values), ...);
            if (sqlite3_step(m_statement) != SQLITE_DONE) {
                throw std::runtime_error(std::string("insert: ") + sqlite3_errmsg(m_db));
            }
            // Reset keeps the old bindings, so each Row has to pass a value for every parameter.
            sqlite3_reset(m_statement);
        }

    private:
        void Bind(int i, std::int64_t v) { sqlite3_bind_int64(m_statement, i, v); }
        // int and int64 both bind as 64-bit integers, which covers report, channel and the 0/1
        // flags.
        void Bind(int i, int v) { sqlite3_bind_int64(m_statement, i, v); }
        void Bind(int i, double v) { sqlite3_bind_double(m_statement, i, v); }
        void Bind(int i, const std::string& v)
        {
            // SQLITE_STATIC binds without a copy, so the string must live until the step; it does,
            // being an argument of the Row call that steps.
            sqlite3_bind_text(m_statement, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        }

        sqlite3* m_db;
        sqlite3_stmt* m_statement = nullptr;
    };

private:
    sqlite3* m_db = nullptr;
};

void BareSqlite(const std::filesystem::path& file, const Line& line)
{
    Sqlite db(file);
    // IMMEDIATE takes the write lock up front, and every row below waits for the one commit; the
    // tables must be empty, since ids 1, 2, ... are written directly.
    db.Exec("BEGIN IMMEDIATE");
    Sqlite::Insert limitSet(db, "INSERT INTO limit_set (hash, limits) VALUES (?, ?)");
    Sqlite::Insert run(db,
                       "INSERT INTO run (id, run_uuid, station, operator, unit_address, unit_id, firmware_code, "
                       "firmware_line, software_version, window_length, limits_hash, started_ms, sample_policy) "
                       "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    // A run's rows go in before the outcome that finishes it, as the schema demands.
    Sqlite::Insert end(db, "UPDATE run SET ended_ms = ?, outcome = ?, interrupted = ?, reasons = ? WHERE id = ?");
    Sqlite::Insert sample(db,
                          "INSERT INTO sample (run, report, channel, offset_ms, rssi, snr, multipath, valid, pilot, "
                          "stereo) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Sqlite::Insert channel(db,
                           "INSERT INTO channel_result (run, channel, freq_khz, rssi_mean, rssi_mean_min, "
                           "rssi_mean_max, snr_mean, snr_mean_min, snr_mean_max, worst_multipath, valid, pilot, "
                           "stereo, faults) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
    Sqlite::Insert limit(db,
                         "INSERT INTO limit_result (run, channel, limit_name, passed, worst, worst_text) "
                         "VALUES (?, ?, ?, ?, ?, ?)");
    // All runs share the first run's limit set, so one limit_set row and one hash serve every run
    // row.
    const RunStart& first = line.runs.front().starts.front();
    const std::string hash = LimitsHash(first.limits);
    limitSet.Row(hash, CanonicalJson(first.limits));
    // Ids go 1..N in line order, the same numbering the PostgreSQL load uses.
    std::int64_t id = 0;
    for (const RunBatch& r : line.runs) {
        const RunStart& s = r.starts.front();
        const RunEnd& e = r.ends.front();
        ++id;
        run.Row(id, s.runId, s.station, s.operatorName, s.unitAddress, s.unit->unitId, *s.unit->firmwareCode,
                s.unit->firmwareLine, s.softwareVersion, s.window, hash, Millis(s.started), std::string("all"));
        for (const Sample& x : r.samples) {
            sample.Row(id, x.report, x.channel, x.offsetMs, *x.rssi, *x.snr, x.multipath, x.valid, x.pilot, x.stereo);
        }
        for (const ChannelResult& c : e.channels) {
            channel.Row(id, c.channel, *c.freqKhz, *c.rssiMean, *c.rssiMeanMin, *c.rssiMeanMax, *c.snrMean,
                        *c.snrMeanMin, *c.snrMeanMax, *c.worstMultipath, c.valid, c.pilot, c.stereo,
                        JsonTexts(c.faults));
            for (const LimitResult& l : c.limits) {
                limit.Row(id, c.channel, l.limit, l.passed ? 1 : 0, *l.worst, l.worstText);
            }
        }
        // The verdict comes last for each run, as an UPDATE of the row written above, with
        // interrupted written as 0.
        end.Row(Millis(e.ended), std::string(OutcomeName(e.outcome)), 0, JsonTexts(e.reasons), id);
    }
    // The single commit: with synchronous=FULL this is where the whole load pays its one sync.
    db.Exec("COMMIT");
}

// --- PostgreSQL, bare -----------------------------------------------------

void BarePostgres(const std::string& database, const Line& line)
{
    // Only the database name is given; host, port and user come from libpq's PG* environment, as
    // pg_virtualenv sets it.
    pqxx::connection connection("dbname=" + database);
    // One transaction holds the limit set, all four COPYs and the sequence reset, committed at the
    // end.
    pqxx::work work(connection);
    const RunStart& first = line.runs.front().starts.front();
    const std::string hash = LimitsHash(first.limits);
    // The limit set goes in first and once, as in the SQLite load.
    work.exec_params("INSERT INTO limit_set (hash, limits) VALUES ($1, $2)", hash, CanonicalJson(first.limits));
    {
        // COPY writes the given ids into the identity column.
        pqxx::stream_to run(work, "run",
                            std::vector<std::string>{"id", "run_uuid", "station", "operator", "unit_address", "unit_id",
                                                     "firmware_code", "firmware_line", "software_version",
                                                     "window_length", "limits_hash", "started_ms", "sample_policy",
                                                     "ended_ms", "outcome", "interrupted", "reasons"});
        // Each run row here carries its end columns too, so no UPDATE follows, unlike the SQLite
        // load.
        std::int64_t id = 0;
        for (const RunBatch& r : line.runs) {
            const RunStart& s = r.starts.front();
            const RunEnd& e = r.ends.front();
            run << std::make_tuple(++id, s.runId, s.station, s.operatorName, s.unitAddress, s.unit->unitId,
                                   *s.unit->firmwareCode, s.unit->firmwareLine, s.softwareVersion, s.window, hash,
                                   Millis(s.started), std::string("all"), Millis(e.ended),
                                   std::string(OutcomeName(e.outcome)), e.interrupted, JsonTexts(e.reasons));
        }
        // complete() ends the COPY; the connection can run nothing else while one is open, so each
        // stream is finished before the next opens.
        run.complete();
    }
    {
        pqxx::stream_to sample(work, "sample",
                               std::vector<std::string>{"run", "report", "channel", "offset_ms", "rssi", "snr",
                                                        "multipath", "valid", "pilot", "stereo"});
        // Ids are counted again from 1 in the same order, so every sample names its own run's row.
        std::int64_t id = 0;
        for (const RunBatch& r : line.runs) {
            ++id;
            for (const Sample& x : r.samples) {
                sample << std::make_tuple(id, x.report, x.channel, x.offsetMs, *x.rssi, *x.snr, x.multipath, x.valid,
                                          x.pilot, x.stereo);
            }
        }
        sample.complete();
    }
    {
        pqxx::stream_to channel(work, "channel_result",
                                std::vector<std::string>{"run", "channel", "freq_khz", "rssi_mean", "rssi_mean_min",
                                                         "rssi_mean_max", "snr_mean", "snr_mean_min", "snr_mean_max",
                                                         "worst_multipath", "valid", "pilot", "stereo", "faults"});
        std::int64_t id = 0;
        for (const RunBatch& r : line.runs) {
            ++id;
            for (const ChannelResult& c : r.ends.front().channels) {
                channel << std::make_tuple(id, c.channel, *c.freqKhz, *c.rssiMean, *c.rssiMeanMin, *c.rssiMeanMax,
                                           *c.snrMean, *c.snrMeanMin, *c.snrMeanMax, *c.worstMultipath, c.valid,
                                           c.pilot, c.stereo, JsonTexts(c.faults));
            }
        }
        channel.complete();
    }
    {
        pqxx::stream_to limit(
            work, "limit_result",
            std::vector<std::string>{"run", "channel", "limit_name", "passed", "worst", "worst_text"});
        std::int64_t id = 0;
        for (const RunBatch& r : line.runs) {
            ++id;
            for (const ChannelResult& c : r.ends.front().channels) {
                for (const LimitResult& l : c.limits) {
                    limit << std::make_tuple(id, c.channel, l.limit, l.passed, *l.worst, l.worstText);
                }
            }
        }
        limit.complete();
    }
    // The store's path moves the identity on; so does the bare load, for a fair later insert.
    work.exec("SELECT setval(pg_get_serial_sequence('run', 'id'), (SELECT max(id) FROM run))");
    // Nothing of the load is visible to the later row count until this commit.
    work.commit();
}

// --- Both -------------------------------------------------------------------

// A backend: a fresh empty store by name, the bare load into one, and the
// name's removal.
struct Backend {
    const char* name;
    // Opens a store under the name, empty and with the store's schema; the bare load writes into
    // that schema.
    std::function<std::unique_ptr<Store>(const std::string&)> fresh;
    // Loads the line into the named store by the backend's own bulk means.
    std::function<void(const std::string&, const Line&)> bare;
    // Removes all the name left behind: files for SQLite, the database for PostgreSQL.
    std::function<void(const std::string&)> drop;
};

// Seconds, the best of `repeat` (the machine is shared: the best is the
// least disturbed), each path into a fresh store, the paths taking turns.
void Measure(const Backend& backend, const Line& line, const std::vector<RunBatch>& batches, const RunBatch& all,
             int repeat)
{
    // Starts far above any real time, so the first round always sets each best.
    double best[3] = {1e9, 1e9, 1e9};
    // Overwritten each round; only the last round's counts are compared.
    std::string counts[3];
    for (int round = 0; round < repeat; ++round) {
        // Per-round names, so no round writes into a store left by another.
        const std::string tag = "_" + std::to_string(round);
        {
            auto store = backend.fresh("watch" + tag);
            // Each Write of a batch is one commit, 160 of them for 2048 runs.
            best[0] = std::min(best[0], Seconds([&] {
                                   for (const RunBatch& batch : batches) {
                                       store->Write(batch);
                                   }
                               }));
            counts[0] = TableCounts(*store);
        }
        {
            auto store = backend.fresh("one" + tag);
            // Everything in one Write: set against the watch's time this tells per-commit cost
            // from per-row cost.
            best[1] = std::min(best[1], Seconds([&] { store->Write(all); }));
            counts[1] = TableCounts(*store);
        }
        {
            auto store = backend.fresh("bare" + tag);  // the schema, and the count after
            // The store stays open while the bare load writes over its own connection; the count
            // afterwards reads what that load committed.
            best[2] = std::min(best[2], Seconds([&] { backend.bare("bare" + tag, line); }));
            counts[2] = TableCounts(*store);
        }
        for (const char* name : {"watch", "one", "bare"}) {
            // Dropped only after each round's stores have gone out of scope above.
            backend.drop(name + tag);
        }
    }
    // Differing counts mean the paths did not do the same work, so their rates would not compare.
    if (counts[0] != counts[1] || counts[0] != counts[2]) {
        throw std::runtime_error(std::string(backend.name) + ": the paths wrote different rows: " + counts[0] + " / " +
                                 counts[1] + " / " + counts[2]);
    }
    // Rows per second from the best time: 108544 rows in 2.0 s give 54272 rows/s.
    const auto rate = [&](double seconds) { return static_cast<double>(line.rows) / seconds; };
    // The last two columns are bare time over store time, which is the store's rate as a share of
    // the bare load's: bare 0.5 s against the watch path's 2.0 s prints 25 %.
    std::printf(
        "| %s | %zu runs, %zu rows | %.0f rows/s (%.2f s) | %.0f rows/s (%.2f s) | %.0f rows/s (%.2f s) | "
        "%.0f %% | %.0f %% |\n",
        backend.name, line.runs.size(), line.rows, rate(best[0]), best[0], rate(best[1]), best[1], rate(best[2]),
        best[2], 100 * best[2] / best[0], 100 * best[2] / best[1]);
    // Flushed so each backend's row shows at once, before a longer PostgreSQL run or a failure.
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for a non-number, which the check below turns into the usage message.
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2048;
    const int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
    if (runs < kUnits || runs % kUnits != 0 || repeat < 1) {
        std::fprintf(stderr, "usage: store_ingest [RUNS [REPEAT]]   (RUNS a multiple of %d; default 2048 3)\n", kUnits);
        return 2;
    }
    try {
        // The runs, the watch's batches and the single batch are built once, outside any timing,
        // and shared by every backend and round.
        const Line line = MakeLine(runs);
        const std::vector<RunBatch> batches = WatchBatches(line);
        const RunBatch all = OneBatch(line);
        std::printf(
            "| backend | rows | store, the watch's batches (%zu commits) | store, one batch | bare bulk load | "
            "store of bare, the watch's batches | store of bare, one batch |\n"
            "|---|---|---|---|---|---|---|\n",
            batches.size());

        // One directory per process id, so two benches running at once do not share files.
        const auto dir = std::filesystem::temp_directory_path() / ("qm462-ingest-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        const auto file = [&](const std::string& name) { return dir / (name + ".sqlite"); };
        Measure({"SQLite",
                 [&](const std::string& name) {
            // IfMissing creates the file, which Measure then treats as a fresh empty store.
            return Store::Open(ParseStoreTarget(file(name).string()), CreateFile::IfMissing);
                 },
                 [&](const std::string& name, const Line& l) { BareSqlite(file(name), l); },
                 [&](const std::string& name) {
            // WAL mode leaves -wal and -shm files beside the database, so all three are removed.
            for (const char* suffix : {"", "-wal", "-shm"}) {
                std::filesystem::remove(file(name).string() + suffix);
            }
        }},
            line, batches, all, repeat);
        std::filesystem::remove_all(dir);

        // Without PGHOST the PostgreSQL half is skipped and the SQLite results stand, with exit
        // status 0.
        if (!std::getenv("PGHOST")) {
            std::printf("PostgreSQL: skipped (no PGHOST; run under pg_virtualenv)\n");
            return 0;
        }
        // A store on the server's default database that creates nothing itself; it only issues
        // CREATE and DROP DATABASE.
        auto admin = Store::Open(ParseStoreTarget("postgresql://"), CreateFile::Never);
        // The process id keeps concurrent benches' databases apart; Measure adds the path and
        // round to each name.
        const std::string prefix = "qm462_ingest_" + std::to_string(::getpid()) + "_";
        Measure({"PostgreSQL",
                 [&](const std::string& name) {
            admin->Db().ExecuteScript("CREATE DATABASE " + prefix + name);
            return Store::Open(ParseStoreTarget("postgresql:///" + prefix + name), CreateFile::Never);
                 },
                 [&](const std::string& name, const Line& l) { BarePostgres(prefix + name, l); },
                 [&](const std::string& name) {
            // FORCE ends any sessions still connected, so the drop does not fail on them.
            admin->Db().ExecuteScript("DROP DATABASE " + prefix + name + " WITH (FORCE)");
        }},
            line, batches, all, repeat);
    } catch (const std::exception& error) {
        // Any failure, differing row counts included, ends with status 1.
        std::fprintf(stderr, "store_ingest: %s\n", error.what());
        return 1;
    }
    return 0;
}
