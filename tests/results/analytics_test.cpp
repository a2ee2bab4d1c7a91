// Yield, Pareto and capability on a small table of runs whose figures were
// worked out by hand, the same on SQLite and PostgreSQL.

#include <gtest/gtest.h>

#include <cmath>

#include "results/capability_query.hpp"
#include "results/limits_hash.hpp"
#include "results/pareto_query.hpp"
#include "results/yield_query.hpp"
#include "store_fixture.hpp"

namespace qm462::results::test {
namespace {

using namespace std::chrono;

const UtcTime kDay = UtcTime{sys_days{year{2026} / 12 / 16}};  // D, the first day of the period

const nlohmann::json kSetA = nlohmann::json::parse(R"({"min-rssi":-78,"min-snr":[18,18,20,null]})");
const nlohmann::json kSetB = nlohmann::json::parse(R"({"min-rssi":-80,"max-rssi":-30})");

struct Miss {
    int channel;
    const char* limit;
    std::optional<double> worst;
    const char* worstText;
};

struct FixtureRun {
    int n;
    const char* unit;  // "" for a unit that never answered
    const char* station;
    minutes start;  // from D
    Outcome outcome;
    bool setB;
    double rssi2;  // channel 2's RSSI mean
    std::vector<Miss> misses;
};

// The period under test is D to D + 2 days: runs 1, 11 and 12 lie outside it.
const std::vector<FixtureRun> kRuns = {
    {1, "U1", "st-1", -hours{14}, Outcome::Pass, false, -71, {}},
    {2, "U1", "st-1", hours{9}, Outcome::Fail, false, -79, {{2, "min-rssi", -79, "-79"}}},
    {3,
     "U2",
     "st-1",
     hours{8},
     Outcome::Fail,
     false,
     -76,
     {{2, "min-rssi", -80.5, "-80.5"}, {4, "require-stereo", std::nullopt, "0"}}},
    {4, "U2", "st-2", hours{10}, Outcome::Pass, false, -70, {}},
    {5, "U3", "st-2", hours{9} + minutes{30}, Outcome::Pass, false, -72, {}},
    {6, "U4", "st-2", hours{11}, Outcome::Fail, false, -79, {{1, "min-snr", 12, "12"}, {2, "min-rssi", -79, "-79"}}},
    {7, "U5", "st-1", hours{32}, Outcome::Pass, true, -60, {}},
    {8,
     "U4",
     "st-1",
     hours{33},
     Outcome::Fail,
     false,
     -74,
     {{1, "min-snr", 10, "10"}, {4, "require-stereo", std::nullopt, "MONO"}}},
    {9, "", "st-2", hours{12}, Outcome::Silent, false, 0, {}},
    {10, "U6", "st-2", hours{34}, Outcome::Incomplete, true, -99, {}},
    {11, "U7", "st-1", hours{50}, Outcome::Pass, true, -50, {}},
    {12, "U8", "st-1", hours{75}, Outcome::Fail, true, -85, {{2, "min-rssi", -99, "-99"}}},
};

const Period kPeriod{kDay, kDay + days{2}};

RunBatch FixtureBatch(const FixtureRun& run)
{
    const UtcTime started = kDay + run.start;
    RunBatch batch;
    RunStart start = MakeStart(run.n, run.unit, started);
    start.station = run.station;
    start.limits = run.setB ? kSetB : kSetA;
    if (std::string(run.unit).empty()) {
        start.unit.reset();
    }
    batch.starts.push_back(start);
    RunEnd end = MakeEnd(RunId(run.n), run.outcome, started + seconds{11});
    end.channels.clear();
    if (run.outcome != Outcome::Silent) {
        for (int channel = 1; channel <= 4; ++channel) {
            ChannelResult c;
            c.channel = channel;
            c.rssiMean = channel == 2 ? run.rssi2 : -50.0 - run.n * 0.5;
            c.snrMean = channel == 3 ? 25.0 : 20.0 + run.n;
            for (const char* limit : {"min-rssi", "min-snr", "require-stereo"}) {
                c.limits.push_back({limit, true, 1.0, "1"});
            }
            for (const Miss& miss : run.misses) {
                for (LimitResult& limit : c.limits) {
                    if (miss.channel == channel && limit.limit == miss.limit) {
                        limit = {miss.limit, false, miss.worst, miss.worstText};
                    }
                }
            }
            end.channels.push_back(c);
        }
    }
    batch.ends.push_back(end);
    return batch;
}

class AnalyticsTest : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override
    {
        QM462_NEED_BACKEND(GetParam());
        m_fresh = std::make_unique<FreshStore>(GetParam());
        m_store = m_fresh->Open();
        for (const FixtureRun& run : kRuns) {
            m_store->Write(FixtureBatch(run));
        }
    }

    std::unique_ptr<FreshStore> m_fresh;
    std::unique_ptr<Store> m_store;
};

// runs, without unit, units, first runs, first passed, final passed, retests
YieldFigures Figures(std::int64_t runs, std::int64_t noUnit, std::int64_t units, std::int64_t first,
                     std::int64_t firstPassed, std::int64_t finalPassed, std::int64_t retests)
{
    return {runs, noUnit, units, first, firstPassed, finalPassed, retests};
}

TEST_P(AnalyticsTest, YieldOverThePeriodInTotalAndByGroup)
{
    const YieldReport total = Yield(*m_store, kPeriod);
    // U1 was first tested the day before; U4 comes back on the second day.
    EXPECT_EQ(total.total, Figures(9, 1, 6, 5, 2, 3, 3));
    EXPECT_EQ(total.total.FirstPassYield(), 0.4);
    EXPECT_EQ(total.total.FinalYield(), 0.5);
    EXPECT_TRUE(total.groups.empty());

    const YieldReport byDay = Yield(*m_store, kPeriod, YieldGrouping::Day);
    EXPECT_EQ(byDay.total, total.total);  // U4 counts once in the total, in each day it was tested
    ASSERT_EQ(byDay.groups.size(), 2u);
    EXPECT_EQ(byDay.groups[0].key, "2026-12-16");
    EXPECT_EQ(byDay.groups[0].start, kDay);
    EXPECT_EQ(byDay.groups[0].figures, Figures(6, 1, 4, 3, 1, 2, 2));
    EXPECT_EQ(byDay.groups[1].key, "2026-12-17");
    EXPECT_EQ(byDay.groups[1].figures, Figures(3, 0, 3, 2, 1, 1, 1));

    const YieldReport byStation = Yield(*m_store, kPeriod, YieldGrouping::Station);
    EXPECT_EQ(byStation.total, total.total);
    ASSERT_EQ(byStation.groups.size(), 2u);
    EXPECT_EQ(byStation.groups[0].key, "st-1");
    EXPECT_EQ(byStation.groups[0].figures, Figures(4, 0, 4, 2, 1, 1, 2));
    EXPECT_EQ(byStation.groups[1].key, "st-2");
    EXPECT_EQ(byStation.groups[1].figures, Figures(5, 1, 4, 3, 1, 2, 1));

    const YieldReport byHour = Yield(*m_store, kPeriod, YieldGrouping::Hour);
    std::vector<std::string> hours;
    for (const YieldGroup& group : byHour.groups) {
        hours.push_back(group.key);
    }
    EXPECT_EQ(hours, (std::vector<std::string>{"2026-12-16T08", "2026-12-16T09", "2026-12-16T10", "2026-12-16T11",
                                               "2026-12-16T12", "2026-12-17T08", "2026-12-17T09", "2026-12-17T10"}));
    EXPECT_EQ(byHour.groups[1].figures, Figures(2, 0, 2, 1, 1, 1, 1));  // U1's retest and U3's first run

    // Several groupings from one read: each the same as on its own.
    const std::vector<YieldGrouping> all = {YieldGrouping::Station, YieldGrouping::None, YieldGrouping::Hour,
                                            YieldGrouping::Day};
    const std::vector<YieldReport> together = Yield(*m_store, kPeriod, all);
    ASSERT_EQ(together.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        const YieldReport alone = Yield(*m_store, kPeriod, all[i]);
        SCOPED_TRACE(std::string(YieldGroupingName(all[i])));
        EXPECT_EQ(together[i].by, all[i]);
        EXPECT_EQ(together[i].total, alone.total);
        ASSERT_EQ(together[i].groups.size(), alone.groups.size());
        for (std::size_t g = 0; g < alone.groups.size(); ++g) {
            EXPECT_EQ(together[i].groups[g].key, alone.groups[g].key);
            EXPECT_EQ(together[i].groups[g].figures, alone.groups[g].figures);
        }
    }

    // Without a period: everything stored.
    EXPECT_EQ(Yield(*m_store, {}).total, Figures(12, 1, 8, 8, 4, 4, 3));
    EXPECT_EQ(Yield(*m_store, {kDay + days{10}, std::nullopt}).total, YieldFigures{});

    // Runs that turn out to be earlier than a unit's first: U3 tested an hour
    // before D (a late import), and a run at 07:00 whose unit, told later, is U2.
    m_store->Write(FixtureBatch({14, "U3", "st-2", -std::chrono::hours{1}, Outcome::Pass, false, -70, {}}));
    RunBatch toldLater = FixtureBatch({15, "", "st-1", std::chrono::hours{7}, Outcome::Pass, false, -70, {}});
    toldLater.units.emplace_back(RunId(15), UnitIdentity{"U2", std::nullopt, "1.0.0"});
    m_store->Write(toldLater);
    // U3's and U2's runs in the period become retests; run 15 is U2's first and passed.
    EXPECT_EQ(Yield(*m_store, kPeriod).total, Figures(10, 1, 6, 4, 2, 3, 5));
    EXPECT_EQ(Yield(*m_store, {}).total, Figures(14, 1, 8, 8, 5, 4, 5));
}

TEST_P(AnalyticsTest, ParetoCountsMissesWithWorstValuesAndUnits)
{
    // The same answer whichever table the read starts from.
    for (const ParetoRead read : {ParetoRead::Chosen, ParetoRead::FromMisses, ParetoRead::FromRuns}) {
        SCOPED_TRACE(static_cast<int>(read));
        const ParetoReport report = Pareto(*m_store, kPeriod, read);
        EXPECT_EQ(report.runs, 9);
        EXPECT_EQ(report.failedRuns, 4);
        ASSERT_EQ(report.limits.size(), 3u);

        const MissedLimit& rssi = report.limits[0];
        EXPECT_EQ(rssi.limit, "min-rssi");
        EXPECT_EQ(rssi.channel, 2);
        EXPECT_EQ(rssi.misses, 3);
        EXPECT_EQ(rssi.worst, -80.5);  // a minimum's worst is the lowest
        EXPECT_EQ(rssi.worstText, "-80.5");
        EXPECT_EQ(rssi.unitIds, (std::vector<std::string>{"U1", "U2", "U4"}));
        EXPECT_EQ(rssi.lastMissed, kDay + hours{11});

        const MissedLimit& snr = report.limits[1];  // ties by name, then channel
        EXPECT_EQ(snr.limit, "min-snr");
        EXPECT_EQ(snr.channel, 1);
        EXPECT_EQ(snr.misses, 2);
        EXPECT_EQ(snr.worst, 10);
        EXPECT_EQ(snr.unitIds, std::vector<std::string>{"U4"});

        const MissedLimit& stereo = report.limits[2];
        EXPECT_EQ(stereo.limit, "require-stereo");
        EXPECT_EQ(stereo.channel, 4);
        EXPECT_EQ(stereo.misses, 2);
        EXPECT_EQ(stereo.worst, std::nullopt);
        EXPECT_EQ(stereo.worstText, "MONO");  // no direction: the latest miss
        EXPECT_EQ(stereo.unitIds, (std::vector<std::string>{"U2", "U4"}));

        const ParetoReport all = Pareto(*m_store, {}, read);
        EXPECT_EQ(all.limits[0].misses, 4);
        EXPECT_EQ(all.limits[0].worst, -99);
        EXPECT_TRUE(Pareto(*m_store, {kDay + days{10}, std::nullopt}, read).limits.empty());
    }
}

TEST_P(AnalyticsTest, CpkFromTheChannelMeansOfOneLimitSet)
{
    // Set A in the period: PASS and FAIL runs 2, 3, 4, 5, 6, 8; channel 2's RSSI
    // means -79 -76 -70 -72 -79 -74: mean -75, squares 68, sigma sqrt(68 / 5).
    const CapabilityQuery setA{kPeriod, LimitsHash(kSetA).substr(0, 8)};
    const Capability a = CapabilityOf(*m_store, Measure::Rssi, 2, setA, true);
    EXPECT_EQ(a.limitsHash, LimitsHash(kSetA));
    EXPECT_EQ(a.count, 6);
    EXPECT_DOUBLE_EQ(*a.mean, -75);
    EXPECT_DOUBLE_EQ(*a.sigma, 3.687817782917155);
    EXPECT_EQ(a.lsl, -78);
    EXPECT_EQ(a.usl, std::nullopt);
    EXPECT_DOUBLE_EQ(*a.cpl, 0.2711630722733202);
    EXPECT_EQ(a.cpu, std::nullopt);
    EXPECT_EQ(a.cpk, a.cpl);
    EXPECT_TRUE(a.note.empty());
    std::vector<double> series;
    for (const CapabilityPoint& point : a.series) {
        series.push_back(point.value);
    }
    EXPECT_EQ(series, (std::vector<double>{-76, -79, -72, -70, -79, -74}));  // in time order
    EXPECT_EQ(a.series.front().unitId, "U2");
    EXPECT_EQ(a.series.front().runId, RunId(3));

    // Without a hash: the set of the latest run. Over everything that is run 12's,
    // set B: runs 7, 11, 12 (run 10 is incomplete): -60 -50 -85, mean -65,
    // squares 650, sigma sqrt(325); both limits, Cpk the lower side's.
    const Capability b = CapabilityOf(*m_store, Measure::Rssi, 2, {});
    EXPECT_EQ(b.limitsHash, LimitsHash(kSetB));
    EXPECT_EQ(b.count, 3);
    EXPECT_DOUBLE_EQ(*b.mean, -65);
    EXPECT_DOUBLE_EQ(*b.sigma, 18.027756377319946);
    EXPECT_DOUBLE_EQ(*b.cpl, 0.2773500981126146);
    EXPECT_DOUBLE_EQ(*b.cpu, 0.647150228929434);
    EXPECT_EQ(b.cpk, b.cpl);

    // In the period the latest run (10) is set B's, with one complete run: no Cpk, and why.
    const Capability one = CapabilityOf(*m_store, Measure::Rssi, 2, {kPeriod, std::nullopt});
    EXPECT_EQ(one.count, 1);
    EXPECT_EQ(one.cpk, std::nullopt);
    EXPECT_NE(one.note.find("at least two runs"), std::string::npos) << one.note;

    // Equal values (sigma 0) and a channel without a limit give no Cpk either.
    const Capability flat = CapabilityOf(*m_store, Measure::Snr, 3, setA);
    EXPECT_EQ(flat.sigma, 0.0);
    EXPECT_EQ(flat.cpk, std::nullopt);
    EXPECT_NE(flat.note.find("sigma 0"), std::string::npos) << flat.note;
    const Capability unlimited = CapabilityOf(*m_store, Measure::Snr, 4, setA);
    EXPECT_EQ(unlimited.cpk, std::nullopt);
    EXPECT_NE(unlimited.note.find("no min-snr or max-snr"), std::string::npos) << unlimited.note;

    const Capability empty = CapabilityOf(*m_store, Measure::Rssi, 1, {{kDay + days{10}, std::nullopt}, std::nullopt});
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.note, "no runs in the period");

    EXPECT_THROW(CapabilityOf(*m_store, Measure::Rssi, 2, {kPeriod, "ffffffff"}), LimitSetError);
    EXPECT_THROW(CapabilityOf(*m_store, Measure::Rssi, 2, {kPeriod, ""}), LimitSetError);  // names both sets
    EXPECT_THROW(CapabilityOf(*m_store, Measure::Rssi, 5, setA), std::invalid_argument);
}

// The eight figures come from the store's per-day summary for whole days and
// from the runs for parts of days; each must equal the figure worked out from
// the runs' channel means one by one.
void ExpectAllEightMatchOneByOne(Store& store, const CapabilityQuery& query)
{
    const auto all = AllCapabilities(store, query);
    ASSERT_EQ(all.size(), 8u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Measure measure = i < 4 ? Measure::Rssi : Measure::Snr;
        const int channel = static_cast<int>(i % 4) + 1;
        const Capability one = CapabilityOf(store, measure, channel, query);
        SCOPED_TRACE(std::string(MeasureName(measure)) + " channel " + std::to_string(channel));
        EXPECT_EQ(all[i].measure, measure);
        EXPECT_EQ(all[i].channel, channel);
        EXPECT_EQ(all[i].count, one.count);
        EXPECT_EQ(all[i].note, one.note);
        // Combined in another order: equal but for rounding.
        for (const auto& [a, b] :
             {std::pair{all[i].mean, one.mean}, std::pair{all[i].sigma, one.sigma}, std::pair{all[i].cpk, one.cpk}}) {
            ASSERT_EQ(a.has_value(), b.has_value());
            if (a) {
                EXPECT_NEAR(*a, *b, 1e-9 * (1 + std::abs(*b)));
            }
        }
    }
}

TEST_P(AnalyticsTest, AllEightCapabilitiesMatchTheOneByOneFigures)
{
    const CapabilityQuery setA{kPeriod, LimitsHash(kSetA)};
    const auto all = AllCapabilities(*m_store, setA);
    ASSERT_EQ(all.size(), 8u);
    EXPECT_DOUBLE_EQ(*all[1].cpk, 0.2711630722733202);
    // SNR channel 1: runs 2, 3, 4, 5, 6, 8 give 22 23 24 25 26 28: mean 24.666...,
    // squares 23.333..., sigma sqrt(4.666...), lower limit 18.
    EXPECT_DOUBLE_EQ(*all[4].mean, 148.0 / 6);
    EXPECT_DOUBLE_EQ(*all[4].sigma, std::sqrt(14.0 / 3));
    EXPECT_DOUBLE_EQ(*all[4].cpk, (148.0 / 6 - 18) / (3 * std::sqrt(14.0 / 3)));

    // Whole days, parts of days at either end, within one day, open ends.
    const std::vector<Period> periods = {
        kPeriod,
        {kDay + hours{9}, kDay + hours{33} + minutes{30}},
        {kDay + hours{8}, kDay + hours{10}},
        {kDay + hours{9}, std::nullopt},
        {std::nullopt, kDay + hours{33}},
        {},
    };
    const auto checkAll = [&](const char* when) {
        for (std::size_t p = 0; p < periods.size(); ++p) {
            SCOPED_TRACE(std::string(when) + ", period " + std::to_string(p));
            ExpectAllEightMatchOneByOne(*m_store, {periods[p], LimitsHash(kSetA)});
            ExpectAllEightMatchOneByOne(*m_store, {periods[p], LimitsHash(kSetB)});
        }
    };
    checkAll("as written");

    // Everything sent again adds nothing.
    for (const FixtureRun& run : kRuns) {
        m_store->Write(FixtureBatch(run));
    }
    // A run whose channel 2 result is stored before its end: counted when the outcome comes.
    RunBatch late = FixtureBatch({13, "U9", "st-2", hours{13}, Outcome::Pass, false, -66, {}});
    RunBatch startOnly;
    startOnly.starts = late.starts;
    m_store->Write(startOnly);
    const DbValue runId{RunId(13)};
    m_store->Db().Execute(
        "INSERT INTO channel_result (run, channel, rssi_mean, snr_mean, faults) "
        "SELECT id, 2, -66, 33, '[]' FROM run WHERE run_uuid = $1",
        {&runId, 1});
    m_store->Write(late);
    EXPECT_EQ(AllCapabilities(*m_store, {kPeriod, LimitsHash(kSetA)})[1].count, 7);
    checkAll("sent again, and a result before its end");

    // A store from before the summary and the first-run marks: both are made
    // from the runs when it is opened.
    const YieldFigures yieldBefore = Yield(*m_store, {}).total;
    m_store->Db().ExecuteScript(
        GetParam() == Backend::Sqlite
            ? "DROP TRIGGER capability_of_result; DROP TRIGGER capability_of_outcome; DROP TABLE capability_day; "
              "DROP TRIGGER first_run_of_new; DROP TRIGGER first_run_of_unit; DROP INDEX run_by_start_yield; "
              "ALTER TABLE run DROP COLUMN first_run; UPDATE schema_version SET version = 5; " +
                  std::string(kUndoStep8) + kUndoStep9
            : "DROP FUNCTION capability_of_result() CASCADE; DROP FUNCTION capability_of_outcome() CASCADE; "
              "DROP TABLE capability_day; DROP FUNCTION first_run_mark() CASCADE; "
              "ALTER TABLE run DROP COLUMN first_run; UPDATE schema_version SET version = 5; " +
                  std::string(kUndoStep8) + kUndoStep9);
    m_store->Db().ExecuteScript(
        "CREATE INDEX run_by_start_yield ON run (started_ms, run_uuid, unit_id, outcome, station);");
    m_store.reset();
    m_store = m_fresh->Open();
    EXPECT_EQ(m_store->VersionFound(), 5);
    EXPECT_EQ(Yield(*m_store, {}).total, yieldBefore);
    checkAll("migrated");
}

INSTANTIATE_TEST_SUITE_P(Backends, AnalyticsTest, testing::Values(Backend::Sqlite, Backend::Postgres), BackendName);

}  // namespace
}  // namespace qm462::results::test
