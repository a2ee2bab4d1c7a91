// Makes a store of a year of a line, for the analytics benchmark: runs over
// a year from 20 stations, about 10 % of them retests, four channel results
// with two limits each per run, about 3 % failing one limit, a slow drift
// downward on one station; samples (10 reports x 4 channels) optionally.
// The same seed gives the same runs on either backend. Rows go in as
// multi-row INSERTs with bound values in large transactions; samples are
// made by the database from the channel results in one INSERT ... SELECT.
//
// Usage: year_store --store FILE|URL [--runs N] [--samples] [--seed S] [--ending-now]

#include <CLI/CLI.hpp>

#include <chrono>
#include <cstdio>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "bench/typical_run.hpp"
#include "results/limits_hash.hpp"
#include "results/store.hpp"

namespace {

using namespace qm462::results;
using namespace std::chrono;

constexpr int kStations = 20;
// This is the 0-based index, so the drifting station is named station-8. Its RSSI falls by up to
// 12 and its SNR by up to 3 over the year.
constexpr int kDriftStation = 7;
// This is the chance per run of re-testing a recent unit. It applies only once at least one new
// unit has been made.
constexpr double kRetestShare = 0.10;
constexpr double kFailShare = 0.03;
// Each transaction commits up to this many runs. The outcome UPDATE uses the same id ranges, and
// the samples pass uses five times this.
constexpr int kRunsPerTransaction = 20'000;
constexpr long kRunsPerInsert = 100;  // 800 limit results, 4800 values: under both backends' limits
const UtcTime kYearStart = UtcTime{sys_days{year{2026} / 1 / 1}};
// 365 days is 31,536,000,000 ms. It sets the run spacing and each run's share of the year, which
// drives the drift.
constexpr milliseconds kYear = days{365};

// The thresholds drive the generator's pass and fail decisions. The JSON and its hash go into
// limit_set, and each run refers to its set by the hash.
struct LimitSet {
    double minRssi;
    double minSnr;
    nlohmann::json json;
    std::string hash;
};

// The max-multipath entry appears only in the stored JSON and the hash. The generator never tests
// it and writes worst_multipath as 3.0.
LimitSet MakeLimitSet(double minRssi, double minSnr)
{
    nlohmann::json json{{"min-rssi", minRssi}, {"min-snr", minSnr}, {"max-multipath", 20}};
    return {minRssi, minSnr, json, LimitsHash(json)};
}

// Collects rows of one table and writes them as one INSERT.
class BulkInsert {
public:
    // The column count must match the column list in head. Flush splits the flat value list into
    // rows by this count.
    BulkInsert(DbConnection& db, std::string head, std::size_t columns)
        : m_db(db), m_head(std::move(head)), m_columns(columns)
    {}

    // Only the flat value sequence is kept. Each row must hold exactly m_columns values, or the
    // later rows are cut apart wrongly.
    void Add(std::vector<DbValue> row)
    {
        for (DbValue& value : row) {
            m_values.push_back(std::move(value));
        }
    }

    // Placeholders are numbered across all rows. With 3 columns and 2 rows the statement ends
    // "VALUES ($1,$2,$3),($4,$5,$6)". If Execute throws, the values are not cleared.
    void Flush()
    {
        if (m_values.empty()) {
            return;
        }
        std::string sql = m_head + " VALUES ";
        const std::size_t rows = m_values.size() / m_columns;
        for (std::size_t r = 0; r < rows; ++r) {
            sql += r ? ",(" : "(";
            for (std::size_t c = 0; c < m_columns; ++c) {
                sql += (c ? ",$" : "$") + std::to_string(r * m_columns + c + 1);
            }
            sql += ")";
        }
        m_db.Execute(sql, m_values);
        m_values.clear();
    }

private:
    DbConnection& m_db;
    std::string m_head;
    std::size_t m_columns;
    std::vector<DbValue> m_values;
};

std::string OneDecimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// Returns the seconds since the given time on the steady clock. It is used only in progress lines.
double Seconds(steady_clock::time_point since) { return duration<double>(steady_clock::now() - since).count(); }

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"year_store: a store of a year of a line, for the analytics benchmark"};
    std::string storeText;
    long runs = 1'000'000;
    bool samples = false;
    unsigned seed = 462;
    app.add_option("--store", storeText, "SQLite file (made) or postgresql:// URL (an empty database)")->required();
    app.add_option("--runs", runs, "runs over the year")->check(CLI::Range(1L, 100'000'000L));
    app.add_flag("--samples", samples, "also 10 reports x 4 channels of samples per run");
    app.add_option("--seed", seed, "the same seed makes the same runs");
    bool endingNow = false;
    app.add_flag(
        "--ending-now", endingNow,
        "the year ends now rather than at the end of 2026: periods back from now (the board's) hold their share");
    CLI11_PARSE(app, argc, argv);

    try {
        // Opens the store, creating a SQLite file if none exists.
        const auto store = Store::Open(ParseStoreTarget(storeText), CreateFile::IfMissing);
        DbConnection& db = store->Db();
        const bool postgres = db.Kind() == Backend::Postgres;
        // Runs get explicit ids starting at 1, so an existing run would collide with them.
        if (!db.Query("SELECT 1 FROM run LIMIT 1", {}).empty()) {
            std::fprintf(stderr, "year_store: %s holds runs already: give an empty store\n", storeText.c_str());
            return 1;
        }
        // The limits change once, at day 200.
        const std::array sets = {MakeLimitSet(-78, 18), MakeLimitSet(-77, 18.5)};
        // With ON CONFLICT DO NOTHING, a store that already holds these limit sets still goes
        // ahead.
        for (const LimitSet& set : sets) {
            const std::array values = {DbValue{set.hash}, DbValue{CanonicalJson(set.json)}};
            db.Execute("INSERT INTO limit_set (hash, limits) VALUES ($1, $2) ON CONFLICT DO NOTHING", values);
        }

        // One generator feeds every draw in a fixed order. The same seed gives the same runs only
        // while the order and number of draws per run stay the same.
        std::mt19937_64 random(seed);
        std::uniform_real_distribution<double> unit01(0, 1);
        std::normal_distribution<double> rssiNoise(0, 2.5);
        std::normal_distribution<double> snrNoise(0, 1.5);
        std::uniform_int_distribution<int> station(0, kStations - 1);
        constexpr std::array kRssiBase = {-52.0, -55.0, -58.0, -61.0};
        constexpr std::array kSnrBase = {30.0, 28.0, 27.0, 26.0};
        constexpr std::array kFreqKhz = {87500.0, 98500.0, 104300.0, 107900.0};

        const UtcTime yearStart = endingNow ? floor<milliseconds>(system_clock::now()) - kYear : kYearStart;
        std::deque<long> recentUnits;  // retests come back soon after the first run
        long nextUnit = 1;
        // For 1,000,000 runs this is 31,536 ms. Run i falls at a random point in the slot from i
        // to i+1, so start times rise with id.
        const double spacingMs = static_cast<double>(kYear.count()) / static_cast<double>(runs);
        const auto started = steady_clock::now();
        std::size_t retests = 0, failed = 0;

        for (long first = 0; first < runs; first += kRunsPerTransaction) {
            DbTransaction transaction(db);
            // OVERRIDING SYSTEM VALUE lets PostgreSQL take the explicit ids for an identity
            // column.
            BulkInsert runRows(db,
                               std::string("INSERT INTO run (id, run_uuid, station, operator, unit_address, unit_id, "
                                           "firmware_code, firmware_line, software_version, window_length, "
                                           "limits_hash, started_ms, ended_ms, outcome, interrupted, reasons, "
                                           "sample_policy)") +
                                   (postgres ? " OVERRIDING SYSTEM VALUE" : ""),
                               17);
            BulkInsert channelRows(db,
                                   "INSERT INTO channel_result (run, channel, freq_khz, rssi_mean, rssi_mean_min, "
                                   "rssi_mean_max, snr_mean, snr_mean_min, snr_mean_max, worst_multipath, valid, "
                                   "pilot, stereo, faults)",
                                   14);
            BulkInsert limitRows(db, "INSERT INTO limit_result (run, channel, limit_name, passed, worst, worst_text)",
                                 6);
            for (long i = first; i < std::min(runs, first + kRunsPerTransaction); ++i) {
                const std::int64_t id = i + 1;
                const auto offset = milliseconds{static_cast<std::int64_t>((i + unit01(random)) * spacingMs)};
                const UtcTime start = yearStart + offset;
                const double yearShare = static_cast<double>(offset.count()) / static_cast<double>(kYear.count());
                // Runs starting in the first 200 days of the year use set 0 (-78, 18). Later runs
                // use set 1 (-77, 18.5).
                const LimitSet& set = sets[offset < days{200} ? 0 : 1];
                const int st = station(random);

                long unit = 0;
                // A retest reuses a unit drawn uniformly from up to 2000 recent new units. It adds
                // no new unit id.
                if (!recentUnits.empty() && unit01(random) < kRetestShare) {
                    std::uniform_int_distribution<std::size_t> pick(0, recentUnits.size() - 1);
                    unit = recentUnits[pick(random)];
                    ++retests;
                } else {
                    unit = nextUnit++;
                    recentUnits.push_back(unit);
                    // The window is capped at 2000, so retests pick only from the most recently
                    // made units.
                    if (recentUnits.size() > 2000) {
                        recentUnits.pop_front();
                    }
                }

                std::array<double, 4> rssi{}, snr{};
                // At mid-year the drifting station has a yearShare of 0.5. Its channel 1 RSSI base
                // becomes -52 - 6 = -58 and its SNR base 30 - 1.5 = 28.5.
                const double drift = st == kDriftStation ? yearShare : 0;
                for (int c = 0; c < 4; ++c) {
                    rssi[c] = kRssiBase[c] - 12 * drift + rssiNoise(random);
                    snr[c] = kSnrBase[c] - 3 * drift + snrNoise(random);
                }
                // Each run has a 3 % chance to miss a limit on one channel: RSSI 70 % of the time,
                // SNR 30 %. Under set 0 a forced RSSI lands between -82.2 and -78.2. Noise and
                // drift can also fail runs, so failed can be above 3 %.
                if (unit01(random) < kFailShare) {
                    std::uniform_int_distribution<int> channel(0, 3);
                    const int c = channel(random);
                    if (unit01(random) < 0.7) {
                        rssi[c] = set.minRssi - 0.2 - 4 * unit01(random);
                    } else {
                        snr[c] = set.minSnr - 0.2 - 3 * unit01(random);
                    }
                }
                // A run passes only if all four channels meet both limits. The run's stored
                // outcome comes later, from the limit_result rows.
                bool pass = true;
                for (int c = 0; c < 4; ++c) {
                    const bool rssiOk = rssi[c] >= set.minRssi;
                    const bool snrOk = snr[c] >= set.minSnr;
                    pass = pass && rssiOk && snrOk;
                    // The min and max columns are fixed at plus and minus 1 for RSSI and plus and
                    // minus 0.5 for SNR. The flags are stored as the text "1".
                    channelRows.Add({id, std::int64_t{c + 1}, kFreqKhz[c], rssi[c], rssi[c] - 1, rssi[c] + 1, snr[c],
                                     snr[c] - 0.5, snr[c] + 0.5, 3.0, std::string("1"), std::string("1"),
                                     std::string("1"), std::string("[]")});
                    limitRows.Add({id, std::int64_t{c + 1}, std::string("min-rssi"), std::int64_t{rssiOk}, rssi[c],
                                   OneDecimal(rssi[c])});
                    limitRows.Add({id, std::int64_t{c + 1}, std::string("min-snr"), std::int64_t{snrOk}, snr[c],
                                   OneDecimal(snr[c])});
                }
                failed += pass ? 0 : 1;
                // ended_ms, outcome, interrupted and reasons stay NULL here. The UPDATE further
                // down fills them once the limit rows exist.
                runRows.Add({id, qm462::bench::RandomUuid(random), "station-" + std::to_string(st + 1),
                             "operator-" + std::to_string(st % 7), "192.168.10." + std::to_string(10 + st),
                             "QM462-" + std::to_string(1'000'000 + unit), std::int64_t{0x010203}, std::string("1.2.3"),
                             std::string("1.0.2"), std::int64_t{10}, set.hash,
                             std::int64_t{start.time_since_epoch().count()}, DbValue{}, DbValue{}, DbValue{}, DbValue{},
                             std::string(samples ? "all" : "none")});
                // Flushing every 100 ids keeps each statement to at most 100 runs' rows. Runs go
                // first so the channel and limit rows refer to run ids already written.
                if ((i + 1) % kRunsPerInsert == 0) {
                    runRows.Flush();  // runs before the rows that refer to them
                    channelRows.Flush();
                    limitRows.Flush();
                }
            }
            // Writes the rows left in the last part of a transaction, when its run count is not a
            // multiple of 100.
            runRows.Flush();
            channelRows.Flush();
            limitRows.Flush();
            transaction.Commit();
            std::fprintf(stderr, "\r%ld runs, %.0f s", std::min(runs, first + kRunsPerTransaction), Seconds(started));
        }
        std::fprintf(stderr, "\n");
        // Moves the id sequence past the explicit ids, so later inserts that use the default id do
        // not reuse them.
        if (postgres) {
            db.Execute("SELECT setval(pg_get_serial_sequence('run', 'id'), (SELECT MAX(id) FROM run))", {});
        }
        if (samples) {
            // Offsets that sum to zero: the samples' mean is the channel mean.
            std::string reports;
            // This builds "SELECT 1 AS report, -0.9 AS d UNION ALL SELECT 2, -0.7 ..." up to
            // report 10 with d 0.9. The ten offsets sum to zero.
            for (int report = 1; report <= 10; ++report) {
                reports += std::string(report == 1 ? "SELECT " : " UNION ALL SELECT ") + std::to_string(report) +
                           (report == 1 ? " AS report, " : ", ") + OneDecimal(0.2 * report - 1.1) +
                           (report == 1 ? " AS d" : "");
            }
            // Each transaction covers 100,000 run ids. An upper bound past the last run matches no
            // extra rows.
            for (long first = 0; first < runs; first += 5 * kRunsPerTransaction) {
                DbTransaction transaction(db);
                const std::array range = {DbValue{std::int64_t{first + 1}},
                                          DbValue{std::int64_t{first + 5 * kRunsPerTransaction}}};
                // For each channel result this makes ten samples. RSSI is the mean plus d, SNR is
                // the mean minus d, and offset_ms is report times 1000 plus channel times 3.
                db.Execute(
                    "INSERT INTO sample (run, report, channel, offset_ms, rssi, snr, multipath, valid, pilot, "
                    "stereo) SELECT c.run, k.report, c.channel, k.report * 1000 + c.channel * 3, "
                    "c.rssi_mean + k.d, c.snr_mean - k.d, '0', '1', '1', '1' FROM channel_result c "
                    "CROSS JOIN (" +
                        reports + ") k WHERE c.run BETWEEN $1 AND $2",
                    range);
                transaction.Commit();
                std::fprintf(stderr, "\rsamples of %ld runs, %.0f s", std::min(runs, first + 5 * kRunsPerTransaction),
                             Seconds(started));
            }
            std::fprintf(stderr, "\n");
        }
        // The outcomes last: a finished run's rows never change or grow.
        for (long first = 0; first < runs; first += kRunsPerTransaction) {
            // Each run ends 11 s after its start. The outcome is FAIL, with one reason, if any of
            // its limit results failed, and PASS otherwise.
            DbTransaction transaction(db);
            const std::array range = {DbValue{std::int64_t{first + 1}},
                                      DbValue{std::int64_t{first + kRunsPerTransaction}}};
            db.Execute(
                "UPDATE run SET ended_ms = started_ms + 11000, interrupted = false, "
                "outcome = CASE WHEN EXISTS (SELECT 1 FROM limit_result l WHERE l.run = run.id AND NOT l.passed) "
                "THEN 'FAIL' ELSE 'PASS' END, "
                "reasons = CASE WHEN EXISTS (SELECT 1 FROM limit_result l WHERE l.run = run.id AND NOT l.passed) "
                "THEN '[\"a limit missed\"]' ELSE '[]' END WHERE id BETWEEN $1 AND $2",
                range);
            transaction.Commit();
            std::fprintf(stderr, "\routcomes of %ld runs, %.0f s", std::min(runs, first + kRunsPerTransaction),
                         Seconds(started));
        }
        std::fprintf(stderr, "\n");
        // Refreshes the planner statistics so that benchmark queries plan as they would on a store
        // in use.
        db.ExecuteScript("ANALYZE");  // the planners' statistics, as a store in use has them
        // nextUnit - 1 is the number of distinct units, because retests never take a new id.
        std::printf("%ld runs (%zu retests of a unit tested before, %zu failing), %ld unit ids, %s, in %.0f s\n", runs,
                    retests, failed, nextUnit - 1, samples ? "with samples" : "without samples", Seconds(started));
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "year_store: %s\n", error.what());
        return 1;
    }
}
