// What the board's JSON holds: the live units as the watch wrote them, with
// silence judged by the board's clock; unit texts as data; the figures as
// the results library computes them; a unit's runs and a run's samples.

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "results/limits_hash.hpp"
#include "results/report_json.hpp"

namespace qm462::board::test {
namespace {

using namespace std::chrono;
using nlohmann::json;
using results::Outcome;

// Checks the status but keeps going; a body that is not JSON makes json::parse throw, which fails
// the test.
json GetJson(const Endpoint& server, const std::string& target)
{
    const HttpAnswer answer = Get(server, target);
    EXPECT_EQ(answer.status, 200u) << target << ": " << answer.body;
    return json::parse(answer.body);
}

// Finds the unit by address rather than by position, so the tests do not depend on the order of
// "units"; a missing unit throws with the whole answer.
const json& UnitAt(const json& live, const std::string& address)
{
    for (const json& unit : live.at("units")) {
        if (unit.at("address") == address) {
            return unit;
        }
    }
    throw std::runtime_error("no unit at " + address + " in " + live.dump());
}

class AnswersTest : public BoardTest {};

TEST_P(AnswersTest, LiveUnitsCarryTheirChannelsVerdictsAndSilence)
{
    Serve();
    const results::LiveUnit running = RunningUnit(1, "192.168.1.21", "QM462-1");
    results::LiveUnit quiet = RunningUnit(2, "192.168.1.22", "QM462-2");
    // 30 s without a report against a 5 s time-out, so this unit must show as silent.
    quiet.timeout = milliseconds{5000};
    quiet.lastReport = Now() - seconds{30};
    results::LiveUnit neverHeard = RunningUnit(3, "192.168.1.23", "QM462-3");
    neverHeard.timeout = milliseconds{5000};
    // Never reported, and started 10 s ago with a 5 s time-out, so its silence is judged from the
    // start time.
    neverHeard.lastReport.reset();
    neverHeard.started = Now() - seconds{10};
    results::LiveUnit finished = RunningUnit(4, "192.168.1.24", "QM462-4");
    finished.timeout = milliseconds{1000};
    finished.lastReport = Now() - seconds{60};
    // A unit with a verdict and an end time 42 s ago, whose last report is 60 s old against a 1 s
    // time-out.
    finished.outcome = Outcome::Fail;
    finished.ended = Now() - seconds{42};
    finished.reports = 14;
    finished.state = "FAIL";
    for (const results::LiveUnit* unit :
         std::initializer_list<const results::LiveUnit*>{&running, &quiet, &neverHeard, &finished}) {
        results::PutLive(Writer().Db(), *unit);
    }

    const json live = GetJson(Server(), "/api/live");
    ASSERT_EQ(live.at("units").size(), 4u);
    const json& first = UnitAt(live, "192.168.1.21");
    // The expected values are those RunningUnit gives a running unit, left unchanged for this one.
    EXPECT_EQ(first.at("station"), "bench-1");
    EXPECT_EQ(first.at("runId"), running.runId);
    EXPECT_EQ(first.at("unitId"), "QM462-1");
    EXPECT_EQ(first.at("firmware"), "FW: 1.2.3");
    EXPECT_EQ(first.at("window"), 10);
    EXPECT_EQ(first.at("fill"), 3);
    EXPECT_EQ(first.at("state"), "measuring 3 of 10");
    EXPECT_TRUE(first.at("outcome").is_null());
    EXPECT_EQ(first.at("silent"), false);
    ASSERT_EQ(first.at("channels").size(), 4u);
    EXPECT_EQ(first.at("channels")[0].at("freqKhz"), 98500.0);
    EXPECT_EQ(first.at("channels")[0].at("rssiMean"), -40.25);
    // Channel 2 missed its min-rssi limit and has no SNR mean, which is shown as null.
    EXPECT_EQ(first.at("channels")[1].at("missed"), json::array({"min-rssi"}));
    EXPECT_TRUE(first.at("channels")[1].at("snrMean").is_null());
    EXPECT_EQ(first.at("channels")[1].at("multipath"), "high");

    EXPECT_EQ(UnitAt(live, "192.168.1.22").at("silent"), true);
    EXPECT_EQ(UnitAt(live, "192.168.1.23").at("silent"), true);
    const json& done = UnitAt(live, "192.168.1.24");
    EXPECT_EQ(done.at("silent"), false);  // a verdict is kept, however long ago
    EXPECT_EQ(done.at("outcome"), "FAIL");
    EXPECT_EQ(done.at("fill"), 10);
    // The end was 42 s before the request; up to 10 s more allows for a slow run.
    EXPECT_GE(done.at("endedAgoS").get<int>(), 42);
    EXPECT_LE(done.at("endedAgoS").get<int>(), 52);
    // A unit without an end time carries no endedAgoS at all.
    EXPECT_FALSE(first.contains("endedAgoS"));
}

// Any bench may write live rows: one that cannot be read is shown as such,
// with where it is and why, and hides none of the others.
TEST_P(AnswersTest, ALiveRowThatCannotBeReadIsThatRowAloneAndSaysWhy)
{
    Serve();
    const std::string good = "192.168.1.21";
    const std::string bad = "192.168.1.22";
    results::PutLive(Writer().Db(), RunningUnit(1, good, "QM462-1"));
    results::PutLive(Writer().Db(), RunningUnit(2, bad, "QM462-2"));
    struct Case {
        const char* channels;
        const char* why;
    };
    // Three bad channels values: text that is not JSON, an object where an array is expected, and
    // an array item without rssi_mean; the reason must name the column and the failing part.
    for (const Case& poison :
         {Case{"not json", "parse"}, Case{"{\"a\": 1}", "type"}, Case{"[{\"freq_khz\": 1}]", "rssi_mean"}}) {
        SCOPED_TRACE(poison.channels);
        const results::DbValue params[] = {std::string(poison.channels), bad};
        // Each case overwrites the same row's channels, with $1 the text and $2 the address.
        Writer().Db().Execute("UPDATE live_unit SET channels = $1 WHERE unit_address = $2", params);
        const json live = GetJson(Server(), "/api/live");
        ASSERT_EQ(live.at("units").size(), 2u);
        EXPECT_EQ(UnitAt(live, good).at("unitId"), "QM462-1");
        EXPECT_FALSE(UnitAt(live, good).contains("unreadable"));
        const json& shown = UnitAt(live, bad);
        // The unreadable row still shows its other fields, such as the station.
        EXPECT_EQ(shown.at("station"), "bench-1");
        const std::string why = shown.value("unreadable", "");
        EXPECT_NE(why.find("channels"), std::string::npos) << why;
        EXPECT_NE(why.find(poison.why), std::string::npos) << why;
    }
}

TEST_P(AnswersTest, UnitTextsAreJsonTextsExactlyAsStored)
{
    Serve();
    // Markup and quotes that must come back as exactly the same JSON strings.
    const std::string hostile = "<script>alert(1)</script>";
    results::LiveUnit unit = RunningUnit(1, "192.168.1.21", hostile);
    unit.firmwareLine = "FW \"1\" </script><img src=x onerror=alert(2)>";
    unit.state = "measuring & \\ \u00e9";
    results::PutLive(Writer().Db(), unit);
    Writer().Write(results::test::WholeRun(1, hostile, Now() - minutes{5}, Outcome::Pass));

    const HttpAnswer answer = Get(Server(), "/api/live");
    EXPECT_EQ(answer.Header("content-type"), "application/json; charset=utf-8");
    const json live = json::parse(answer.body);
    const json& shown = UnitAt(live, "192.168.1.21");
    EXPECT_EQ(shown.at("unitId"), hostile);
    EXPECT_EQ(shown.at("firmware"), *unit.firmwareLine);
    EXPECT_EQ(shown.at("state"), unit.state);

    // The serial is the same script text percent-encoded, with %3C, %3E and %2F for "<", ">" and
    // "/".
    const json runs = GetJson(Server(), "/api/units?serial=%3Cscript%3Ealert(1)%3C%2Fscript%3E");
    EXPECT_EQ(runs.at("unit_id"), hostile);
    ASSERT_EQ(runs.at("runs").size(), 1u);
    EXPECT_EQ(runs.at("runs")[0].at("unit_id"), hostile);
}

TEST_P(AnswersTest, FiguresAreTheLibrarysForTheSamePeriod)
{
    Serve();
    const results::UtcTime now = Now();
    // Runs at times of today and of the last days: each period holds others.
    const results::UtcTime today = floor<days>(now);
    Writer().Write(results::test::WholeRun(1, "U-1", today + (now - today) / 2, Outcome::Fail));
    Writer().Write(results::test::WholeRun(2, "U-1", today + (now - today) * 3 / 4, Outcome::Pass));
    Writer().Write(results::test::WholeRun(3, "U-2", now - days{3}, Outcome::Pass));
    Writer().Write(results::test::WholeRun(4, "U-3", now - days{20}, Outcome::Fail));

    for (const std::string period : {"today", "7d", "30d"}) {
        SCOPED_TRACE(period);
        const json answer = GetJson(Server(), "/api/yield?period=" + period);
        // The period is rebuilt from the "since" the answer reports, so the library is asked about
        // exactly the same span.
        const results::Period asked{results::ParseIsoUtc(answer.at("since").get<std::string>()), std::nullopt};
        ASSERT_TRUE(asked.since);
        const auto expected = [&](results::YieldGrouping by) {
            return json::parse(results::YieldJson(results::Yield(Writer(), asked, by)).dump());
        };
        EXPECT_EQ(answer.at("total"), expected(results::YieldGrouping::None).at("total"));
        EXPECT_EQ(answer.at("by_station"), expected(results::YieldGrouping::Station).at("groups"));
        EXPECT_EQ(answer.at("by_hour"), expected(results::YieldGrouping::Hour).at("groups"));
        EXPECT_EQ(answer.at("period"), period);
    }
    EXPECT_EQ(GetJson(Server(), "/api/yield?period=today").at("total").at("runs"), 2);
    EXPECT_EQ(GetJson(Server(), "/api/yield?period=30d").at("total").at("runs"), 4);

    json pareto = GetJson(Server(), "/api/pareto?period=30d");
    ASSERT_TRUE(results::ParseIsoUtc(pareto.at("asOf").get<std::string>())) << "no time the answer was true";
    // asOf is taken out before the rest is compared with the library's JSON.
    pareto.erase("asOf");
    const results::Period paretoPeriod{results::ParseIsoUtc(pareto.at("since").get<std::string>()), std::nullopt};
    EXPECT_EQ(pareto, json::parse(results::ParetoJson(results::Pareto(Writer(), paretoPeriod)).dump()));
    EXPECT_EQ(pareto.at("failed_runs"), 2);

    const json capability = GetJson(Server(), "/api/capability?period=30d");
    for (const json& answer : {capability, GetJson(Server(), "/api/yield?period=today")}) {
        const auto asOf = results::ParseIsoUtc(answer.value("asOf", ""));
        ASSERT_TRUE(asOf) << answer.dump();
        // asOf must be within 5 s of the board's clock.
        EXPECT_LE(std::chrono::abs(*asOf - Now()), seconds{5});
    }
    // Two measures over four channels; by the indices used here, figures 0 to 3 are RSSI and 4 to
    // 7 SNR, so SNR of channel 2 is index 5.
    ASSERT_EQ(capability.at("figures").size(), 8u);
    const json& rssi1 = capability.at("figures")[0];
    EXPECT_EQ(rssi1.at("measure"), "rssi");
    EXPECT_EQ(rssi1.at("channel"), 1);
    // All four runs lie within the 30 days.
    EXPECT_EQ(rssi1.at("count"), 4);
    EXPECT_EQ(capability.at("figures")[4].at("measure"), "snr");
    // The overview carries no series (a month of runs each); a figure asked for does.
    for (const json& figure : capability.at("figures")) {
        EXPECT_FALSE(figure.contains("series"));
    }
    const json one = GetJson(Server(), "/api/capability?period=30d&measure=snr&channel=2");
    const json& snr2 = one.at("figure");
    EXPECT_EQ(snr2.at("measure"), "snr");
    EXPECT_EQ(snr2.at("channel"), 2);
    EXPECT_EQ(one.at("limits_hash"), capability.at("limits_hash"));
    EXPECT_EQ(snr2.at("count"), capability.at("figures")[5].at("count"));
    EXPECT_EQ(snr2.at("cpk"), capability.at("figures")[5].at("cpk"));
    // One point per run: four runs, none skipped, as series_every 1 says.
    EXPECT_EQ(snr2.at("series").size(), 4u);
    EXPECT_EQ(snr2.at("series_every"), 1);
}

// One bench's run against other limits, the latest of the period, must not
// take the line's capability view; the page may pick either set.
TEST_P(AnswersTest, CapabilityOfTheLinesLimitSetUnlessAnotherIsPicked)
{
    Serve();
    const results::UtcTime now = Now();
    // Three runs on the line's limits, at 3, 2 and 1 hours ago.
    for (int n = 1; n <= 3; ++n) {
        Writer().Write(results::test::WholeRun(n, "U-" + std::to_string(n), now - hours{4 - n}, Outcome::Pass));
    }
    results::RunBatch odd = results::test::WholeRun(4, "U-4", now - minutes{5}, Outcome::Fail);
    // The latest run uses other limits, so choosing the newest run's set would choose this one.
    odd.starts[0].limits = json::parse(R"({"channels":[{"min-rssi":-90}],"window":10})");
    Writer().Write(odd);
    // The line's hash comes from a run built with WholeRun's own limits.
    const std::string line =
        results::LimitsHash(results::test::WholeRun(1, "U-1", now, Outcome::Pass).starts[0].limits);
    const std::string other = results::LimitsHash(odd.starts[0].limits);

    const json overview = GetJson(Server(), "/api/capability?period=30d");
    EXPECT_EQ(overview.at("limits_hash"), line);
    // Only the three runs on the line's limits are counted.
    EXPECT_EQ(overview.at("figures")[0].at("count"), 3);
    const json& sets = overview.at("limit_sets");
    ASSERT_EQ(sets.size(), 2u) << sets.dump();
    // Both sets are listed: the line's with 3 runs first, then the other with its limits attached.
    EXPECT_EQ(sets[0].at("hash"), line);
    EXPECT_EQ(sets[0].at("runs"), 3);
    EXPECT_EQ(sets[1].at("hash"), other);
    EXPECT_EQ(sets[1].at("runs"), 1);
    EXPECT_EQ(sets[1].at("limits"), odd.starts[0].limits);

    // The first 10 characters of a hash are enough to pick its set.
    const json picked = GetJson(Server(), "/api/capability?period=30d&limits=" + other.substr(0, 10));
    EXPECT_EQ(picked.at("limits_hash"), other);
    EXPECT_EQ(picked.at("figures")[0].at("count"), 1);
    const json figure = GetJson(Server(), "/api/capability?period=30d&measure=rssi&channel=1&limits=" + other);
    EXPECT_EQ(figure.at("figure").at("count"), 1);
    EXPECT_EQ(figure.at("figure").at("series").size(), 1u);

    // A well-formed hash that matches no set gives 404; text that is not a hash, or is empty,
    // gives 400.
    for (const auto& [query, status] :
         {std::pair{"limits=" + std::string(64, 'f'), 404u}, std::pair{std::string("limits=xyz"), 400u},
          std::pair{std::string("limits="), 400u}}) {
        EXPECT_EQ(Get(Server(), "/api/capability?period=30d&" + query).status, status) << query;
    }
}

TEST_P(AnswersTest, AUnitsRunsAndARunsResultsAndSamples)
{
    Serve();
    const results::UtcTime t0 = Now() - hours{2};
    // Two runs of U-7 ten minutes apart, and one of U-8 that must not appear among them.
    Writer().Write(results::test::WholeRun(1, "U-7", t0, Outcome::Fail, 6));
    Writer().Write(results::test::WholeRun(2, "U-7", t0 + minutes{10}, Outcome::Pass, 6));
    Writer().Write(results::test::WholeRun(3, "U-8", t0 + minutes{20}, Outcome::Pass, 6));

    const json unit = GetJson(Server(), "/api/units?serial=U-7");
    ASSERT_EQ(unit.at("runs").size(), 2u);
    // Attempts are numbered 1 and 2 in time order.
    EXPECT_EQ(unit.at("runs")[0].at("attempt"), 1);
    EXPECT_EQ(unit.at("runs")[0].at("outcome"), "FAIL");
    EXPECT_EQ(unit.at("runs")[1].at("attempt"), 2);
    EXPECT_EQ(unit.at("runs")[1].at("outcome"), "PASS");
    EXPECT_TRUE(unit.at("runs")[0].contains("missed"));
    // An unknown serial is answered with no runs rather than an error.
    EXPECT_EQ(GetJson(Server(), "/api/units?serial=U-none").at("runs").size(), 0u);

    const std::string runId = results::test::RunId(2);
    const json run = GetJson(Server(), "/api/run?id=" + runId);
    EXPECT_EQ(run.at("run").at("run_id"), runId);
    EXPECT_EQ(run.at("run").at("unit_id"), "U-7");
    results::RunFilter filter;
    filter.runId = runId;
    // Counts the run's samples through the library, so the answer's sample list can be compared
    // with that count.
    std::size_t samples = 0;
    Writer().ForEachSample(filter, [&](const results::Sample&) { ++samples; });
    EXPECT_GT(samples, 0u);
    EXPECT_EQ(run.at("samples").size(), samples);
    EXPECT_EQ(run.at("channels").size(), Writer().ChannelResults(runId).size());
    // All samples fit, so the list is not cut.
    EXPECT_EQ(run.at("samples_cut"), false);
}

// Every test runs against both SQLite and PostgreSQL, and BackendName names each instance.
INSTANTIATE_TEST_SUITE_P(Backends, AnswersTest, testing::Values(Backend::Sqlite, Backend::Postgres),
                         results::test::BackendName);

}  // namespace
}  // namespace qm462::board::test
