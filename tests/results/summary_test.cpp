// The per-day capability summary counts each PASS or FAIL run once, by
// every path that writes runs and in whatever order a run's rows arrive.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <tuple>

#include "results/capability_query.hpp"
#include "results/run_lines.hpp"
#include "results/store_writer.hpp"
#include "store_fixture.hpp"

namespace qm462::results::test {
namespace {

using namespace std::chrono;

const UtcTime kT0 = UtcTime{sys_days{year{2026} / 12 / 18}} + hours{9};

using Key = std::tuple<std::string, std::int64_t, std::string, std::int64_t>;  // set, day, measure, channel
struct Figures {
    std::int64_t n = 0;
    double mean = 0;
};

std::map<Key, Figures> Read(Store& store, const std::string& sql)
{
    std::map<Key, Figures> figures;
    for (const DbRow& row : store.Db().Query(sql, {})) {
        // A group may be spread over several rows: their counts and means add up.
        Figures& f = figures[{row[0].Text(), row[1].Int(), row[2].Text(), row[3].Int()}];
        const std::int64_t n = row[4].Int();
        f.mean =
            (f.mean * static_cast<double>(f.n) + row[5].Real() * static_cast<double>(n)) / static_cast<double>(f.n + n);
        f.n += n;
    }
    return figures;
}

// The summary beside the same figures worked out from the runs one by one.
void ExpectSummaryOfRuns(Store& store, const char* when)
{
    SCOPED_TRACE(when);
    const auto summary = Read(store, "SELECT limits_hash, day_ms, measure, channel, n, mean FROM capability_day");
    const auto runs =
        Read(store,
             "SELECT limits_hash, day_ms, measure, channel, COUNT(*), AVG(x) FROM (SELECT r.limits_hash, "
             "r.started_ms - ((r.started_ms % 86400000) + 86400000) % 86400000 AS day_ms, m.measure, c.channel, "
             "CASE m.measure WHEN 'rssi' THEN c.rssi_mean ELSE c.snr_mean END AS x FROM run r JOIN channel_result c ON "
             "c.run = r.id, (SELECT 'rssi' AS measure UNION ALL SELECT 'snr') m WHERE r.outcome IN ('PASS', 'FAIL')) v "
             "WHERE x IS NOT NULL GROUP BY limits_hash, day_ms, measure, channel");
    ASSERT_EQ(summary.size(), runs.size());
    for (const auto& [key, expected] : runs) {
        const auto found = summary.find(key);
        ASSERT_NE(found, summary.end());
        EXPECT_EQ(found->second.n, expected.n);
        EXPECT_NEAR(found->second.mean, expected.mean, 1e-9 * (1 + std::abs(expected.mean)));
    }
    // The eight figures as the commands give them: from the summary, and from the runs one by one.
    for (const DbRow& set : store.Db().Query("SELECT DISTINCT limits_hash FROM run", {})) {
        const CapabilityQuery query{Period{}, set[0].Text()};
        const auto all = AllCapabilities(store, query);
        ASSERT_EQ(all.size(), 8u);
        for (const Capability& figure : all) {
            const Capability one = CapabilityOf(store, figure.measure, figure.channel, query);
            SCOPED_TRACE(std::string(MeasureName(figure.measure)) + " channel " + std::to_string(figure.channel));
            EXPECT_EQ(figure.count, one.count);
            ASSERT_EQ(figure.sigma.has_value(), one.sigma.has_value());
            if (one.sigma) {
                EXPECT_NEAR(*figure.sigma, *one.sigma, 1e-9 * (1 + *one.sigma));
            }
        }
    }
}

// A run whose channel means differ from run to run, PASS or FAIL.
RunBatch Varied(int n, UtcTime started)
{
    RunBatch run = WholeRun(n, "QM-" + std::to_string(n % 5), started, n % 3 == 0 ? Outcome::Fail : Outcome::Pass, 3);
    for (ChannelResult& channel : run.ends.front().channels) {
        *channel.rssiMean += n * 0.25;
        *channel.snrMean += n * 0.5;
    }
    return run;
}

class SummaryTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        QM462_NEED_BACKEND(GetParam());
        m_fresh = std::make_unique<FreshStore>(GetParam());
        m_store = m_fresh->Open();
    }
    std::unique_ptr<FreshStore> m_fresh;
    std::unique_ptr<Store> m_store;
};

TEST_P(SummaryTest, EachFinishedRunCountsOnceByEveryWritePath)
{
    // One batch of whole runs, and again.
    RunBatch batch;
    for (int n = 1; n <= 6; ++n) {
        const RunBatch run = Varied(n, kT0 + minutes{n});
        batch.starts.insert(batch.starts.end(), run.starts.begin(), run.starts.end());
        batch.samples.insert(batch.samples.end(), run.samples.begin(), run.samples.end());
        batch.ends.insert(batch.ends.end(), run.ends.begin(), run.ends.end());
    }
    m_store->Write(batch);
    m_store->Write(batch);
    ExpectSummaryOfRuns(*m_store, "one batch, twice");

    // As the watch sends them: the start, samples, the end, each on its own.
    for (int n = 7; n <= 9; ++n) {
        const RunBatch run = Varied(n, kT0 + hours{30} + minutes{n});
        RunBatch part;
        part.starts = run.starts;
        m_store->Write(part);
        part = {};
        part.samples = run.samples;
        m_store->Write(part);
        part = {};
        part.ends = run.ends;
        m_store->Write(part);
        m_store->Write(part);  // an end sent again
    }
    ExpectSummaryOfRuns(*m_store, "in the watch's batches");

    // Through the watch's writer.
    {
        const TempDir outbox;
        WriterOptions options;
        options.store = m_fresh->Target();
        options.outbox = outbox.Path();
        options.flushEvery = milliseconds{50};
        StoreWriter writer(options);
        for (int n = 10; n <= 12; ++n) {
            const RunBatch run = Varied(n, kT0 - hours{30} + minutes{n});
            writer.Begin(run.starts.front());
            for (const Sample& sample : run.samples) {
                writer.Add(sample);
            }
            writer.End(run.ends.front());
        }
        ASSERT_TRUE(writer.Finish(seconds{20}).allStored);
    }
    ExpectSummaryOfRuns(*m_store, "through the writer");

    // Imported lines, the end before its run's other lines, and again.
    std::string lines;
    for (int n = 13; n <= 15; ++n) {
        const RunBatch run = Varied(n, kT0 + minutes{n});
        lines += FormatLine(run.ends.front()) + "\n" + FormatLine(run.starts.front()) + "\n";
    }
    for (int pass = 0; pass < 2; ++pass) {
        std::istringstream in(lines);
        const ParsedLines parsed = ParseLines(in);
        ASSERT_TRUE(parsed.errors.empty());
        m_store->Write(parsed.batch);
    }
    ExpectSummaryOfRuns(*m_store, "imported");

    if (GetParam() == Backend::Postgres) {
        // The owner's corrections: an outcome taken away and set again, and
        // results stored after the outcome.
        const DbValue run1{RunId(1)};
        m_store->Db().Execute("UPDATE run SET outcome = NULL WHERE run_uuid = $1", {&run1, 1});
        ExpectSummaryOfRuns(*m_store, "an outcome taken away");
        m_store->Db().Execute("UPDATE run SET outcome = 'FAIL' WHERE run_uuid = $1", {&run1, 1});
        m_store->Db().Execute("UPDATE run SET outcome = 'PASS' WHERE run_uuid = $1", {&run1, 1});
        ExpectSummaryOfRuns(*m_store, "an outcome set again");
        m_store->Db().Execute(
            "INSERT INTO channel_result (run, channel, rssi_mean, snr_mean, faults) "
            "SELECT id, 9, -50, 20, '[]' FROM run WHERE run_uuid = $1",
            {&run1, 1});
        ExpectSummaryOfRuns(*m_store, "a result after the outcome");
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, SummaryTest, testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
}  // namespace qm462::results::test
