// A unit's live row from its session: identity only once it answered, the
// words the terminal shows, the limits missed per channel, the verdict at the
// end; and rows sent only when something other than the time changed.

#include <gtest/gtest.h>

#include "tests/watch/session_fixture.hpp"
#include "watch/live_rows.hpp"
#include "watch/record_form.hpp"

namespace qm462::watch {
namespace {

using namespace test;
using std::chrono::milliseconds;

// A fixed wall-clock origin. Wall(seconds) and Utc(seconds) are offsets from it, so the expected
// timestamps follow from the seconds alone.
const WallTime kWall0 = WallTime{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16}} + std::chrono::hours{9};
// A fixed run id that each row must carry unchanged.
const std::string kRun = "0f8e2c4a-1b2c-4d3e-8f90-0123456789ab";

// Converts seconds in double to the wall clock's own duration with duration_cast, then adds them
// to kWall0.
WallTime Wall(double seconds)
{
    return kWall0 + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
}

// The fields every row copies: station, limits hash, wall-clock start, session start and operator
// name.
LiveBasis Basis() { return {"bench-3", "ab12", kWall0, At(0), "anna"}; }

// A window of 3 and a 5 s timeout. Every channel needs an RSSI mean of at least -50 and a pilot,
// so an RSSI of -60 or a pilot of "0" misses a limit, while -40 passes.
TestRules Rules()
{
    TestRules rules;
    rules.window = 3;
    rules.timeout = milliseconds(5000);
    for (ChannelLimits& c : rules.limits.channels) {
        c.minRssi = -50;
        c.requirePilot = true;
    }
    return rules;
}

// Row timestamps are whole milliseconds, floored from the wall time.
results::UtcTime Utc(double seconds) { return std::chrono::floor<milliseconds>(Wall(seconds)); }

TEST(LiveRow, CarriesTheUnitOnlyOnceItAnsweredAndItsChannelsAsTheTerminalShows)
{
    UnitSession unit(Unit("127.20.0.9"), Rules(), At(0));
    // No report time yet, so the row is built from the session alone at 0.2 s.
    results::LiveUnit row = LiveRow(unit, kRun, Basis(), std::nullopt, At(0.2), Wall(0.2));
    EXPECT_EQ(row.station, "bench-3");
    EXPECT_EQ(row.unitAddress, "127.20.0.9");
    EXPECT_EQ(row.runId, kRun);
    // Identity stays empty until OnInfo has run.
    EXPECT_EQ(row.unitId, std::nullopt);
    EXPECT_EQ(row.firmwareLine, std::nullopt);
    EXPECT_EQ(row.limitsHash, "ab12");
    EXPECT_EQ(row.window, 3);
    EXPECT_EQ(row.timeout, milliseconds(5000));
    EXPECT_EQ(row.started, Utc(0));
    EXPECT_EQ(row.updated, Utc(0.2));
    EXPECT_EQ(row.state, "waiting");
    EXPECT_EQ(row.standing, "waiting");
    EXPECT_EQ(row.operatorName, "anna");
    EXPECT_EQ(row.reportAge, milliseconds(200)) << "quiet since the start before any report";
    EXPECT_EQ(row.reports, 0);
    EXPECT_EQ(row.channels, decltype(row.channels){}) << "nothing measured yet";

    unit.OnInfo(Info(L"QM462-00017"), At(0.3));
    unit.OnFrequencies(Freq(98500), At(0.8));
    QualityReport report = Quality(2, 3, -40, 30, L"1");
    // The third channel's window now holds a flawed RSSI sample, which removes its mean but leaves
    // its SNR mean.
    report.channels[2].rssiSample = {0, ItemFlaw::NotANumber};  // its window now holds a sample that was not clean
    // Non-ASCII text, so the row must hold the RecordForm of it rather than a plain narrowing.
    report.channels[3].stereo = {L"st\u00e9r\u00e9o", true};
    unit.OnQuality(report, At(1.3));
    // The report came at 1.3 s and the row is built at 1.5 s, so reportAge is 1.5 - 1.3 = 200 ms.
    row = LiveRow(unit, kRun, Basis(), ReportTime{Wall(1.3), At(1.3)}, At(1.5), Wall(1.5));
    EXPECT_EQ(row.unitId, "QM462-00017");
    EXPECT_EQ(row.firmwareLine, "Firmware Version: 1.2.3");
    EXPECT_EQ(row.lastReport, Utc(1.3));
    EXPECT_EQ(row.reportAge, milliseconds(200));
    EXPECT_EQ(row.reports, 1);
    // The sample that was not clean already decides the verdict: the row says so before the windows fill.
    EXPECT_EQ(row.state, "protocol fault");
    EXPECT_EQ(row.standing, "protocol fault");
    // The first channel carries the frequency 98500.0, means of -40 and 30, four texts of "1" and
    // no missed limits, as -40 meets -50 and the pilot is "1".
    EXPECT_EQ(row.channels[0], (results::LiveChannel{98500.0, -40.0, 30.0, "1", "1", "1", "1", {}}));
    EXPECT_EQ(row.channels[2].rssiMean, std::nullopt) << "a window with a flawed sample has no mean";
    EXPECT_EQ(row.channels[2].snrMean, 30.0);
    EXPECT_EQ(row.channels[3].stereo, RecordForm(std::wstring(L"st\u00e9r\u00e9o")));
}

// The courses of a unit that the cases below follow.
void Answered(UnitSession& u)
{
    u.OnInfo(Info(), At(0.1));
    u.OnFrequencies(Freq(), At(0.5));
}

void NeverAnswered(UnitSession&) {}

void LowButNotFull(UnitSession& u)
{
    Answered(u);
    // An RSSI below -50 arrives, but the window is not full, so the case expects "measuring 1 of
    // 3" with nothing missed.
    u.OnQuality(Quality(1, 3, -60), At(1));
}

void OneReport(UnitSession& u)
{
    Answered(u);
    u.OnQuality(Quality(1, 3), At(1));
}

void Full(UnitSession& u)
{
    Answered(u);
    u.OnQuality(Quality(3, 3), At(1));
}

// Channel 2 low once and every channel without pilot, then good again: missed so far stays missed.
void MissedThenRecovered(UnitSession& u)
{
    Answered(u);
    QualityReport report = Quality(3, 3, -40, 30, L"0");
    // A sum of -180 over three samples gives a mean of -60 on the second channel, below -50. The
    // pilot "0" misses require-pilot on every channel. The good report at 2 s clears neither: the
    // missed lists and "fail" remain.
    report.channels[1].rssiSum = 3 * -60;
    u.OnQuality(report, At(1));
    u.OnQuality(Quality(3, 3), At(2));
}

TEST(LiveRow, WordsAndMissedLimitsFollowTheSession)
{
    struct Case {
        const char* what;
        void (*feed)(UnitSession&);
        double at;  // seconds, for the words
        std::string state;
        std::string standing;
        std::vector<std::string> missedCh1, missedCh2;
    };
    // The silent cases pass the 5 s timeout. One never answered by 6 s. The other reported at 1 s
    // and is shown at 8.2 s, so it has been quiet 7.2 s, shown as "7 s".
    const Case cases[] = {
        {"never answered", NeverAnswered, 6, "silent: no dev_info", "silent", {}, {}},
        {"not full: nothing judged yet", LowButNotFull, 1.5, "measuring 1 of 3", "measuring", {}, {}},
        {"quiet for a while", OneReport, 8.2, "silent for 7 s", "silent", {}, {}},
        {"passing", Full, 1.5, "pass", "pass", {}, {}},
        {"missed, then recovered",
         MissedThenRecovered,
         2.5,
         "fail",
         "fail",
         {"require-pilot"},
         {"min-rssi", "require-pilot"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        UnitSession unit(Unit(), Rules(), At(0));
        c.feed(unit);
        // The clock moves the session to the case's time before the row is taken, so the timeout
        // is judged at that moment.
        unit.OnClock(At(c.at));
        const results::LiveUnit row = LiveRow(unit, kRun, Basis(), std::nullopt, At(c.at), Wall(c.at));
        EXPECT_EQ(row.state, c.state);
        EXPECT_EQ(row.standing, c.standing);
        EXPECT_EQ(row.channels[0].missed, c.missedCh1);
        EXPECT_EQ(row.channels[1].missed, c.missedCh2);
        // While the run goes on, outcome and ended stay empty; only EndedRow fills them.
        EXPECT_EQ(row.outcome, std::nullopt);
        EXPECT_EQ(row.ended, std::nullopt);
    }
}

TEST(LiveRow, TheEndedRowCarriesTheVerdict)
{
    UnitSession failing(Unit(), Rules(), At(0));
    failing.OnInfo(Info(), At(0.1));
    // An RSSI of -70 is below -50, so this unit fails. The other unit never answered, so it ends
    // silent.
    failing.OnQuality(Quality(3, 3, -70), At(1));
    UnitSession silent(Unit(), Rules(), At(0));
    struct Case {
        const UnitSession* unit;
        results::Outcome outcome;
        const char* state;
    };
    for (const Case c :
         {Case{&failing, results::Outcome::Fail, "FAIL"}, Case{&silent, results::Outcome::Silent, "SILENT"}}) {
        SCOPED_TRACE(c.state);
        const results::LiveUnit running = LiveRow(*c.unit, kRun, Basis(), std::nullopt, At(2), Wall(2));
        // The ended row keeps the running row's channels. It adds the outcome and an upper-case
        // state, and sets both ended and updated to the end time.
        const results::LiveUnit ended = EndedRow(running, *c.unit, Wall(2.5));
        EXPECT_EQ(ended.outcome, c.outcome);
        EXPECT_EQ(ended.state, c.state);
        EXPECT_EQ(ended.ended, Utc(2.5));
        EXPECT_EQ(ended.updated, Utc(2.5));
        EXPECT_EQ(ended.channels, running.channels);
    }
}

// A sink that keeps only the live rows and drops every other call, so the test can count what
// LiveRows sends.
class Rows : public RunSink {
public:
    void Begin(const results::RunStart&) override {}
    void Identify(const std::string&, const results::UnitIdentity&) override {}
    void Add(const results::Sample&) override {}
    void End(const results::RunEnd&) override {}
    void Live(const results::LiveUnit& row) override { rows.push_back(row); }
    std::vector<results::LiveUnit> rows;
};

TEST(LiveRows, SendsARowOnlyWhenMoreThanItsTimeChanged)
{
    Rows sink;
    const TestRules rules = Rules();
    RunRecording runs({"bench-3", "", results::SamplePolicy::All}, rules, {});
    std::vector<UnitSession> units;
    units.emplace_back(Unit("127.20.0.1"), rules, At(0));
    units.emplace_back(Unit("127.20.0.2"), rules, At(0));
    runs.Start(units, kWall0, At(0));
    // Sized by the number of units; unit indexes passed to Touch and Reported refer to positions
    // in units.
    LiveRows live(sink, Basis(), units.size());

    // The first Send produces a row for each unit even though none was touched.
    live.Send(units, runs, At(0.1), Wall(0.1));
    ASSERT_EQ(sink.rows.size(), 2u) << "every unit shows from the start";
    EXPECT_EQ(sink.rows[1].runId, runs.RunId(1));
    // TouchAll marks each unit, yet a row goes out only when something besides the time-derived
    // fields differs from the last row sent.
    live.TouchAll();
    live.Send(units, runs, At(0.6), Wall(0.6));
    EXPECT_EQ(sink.rows.size(), 2u) << "only the time changed";

    units[1].OnInfo(Info(), At(0.7));
    // OnInfo changed the second unit's identity; Touch(1) lets Send compare its row again.
    live.Touch(1);
    live.Send(units, runs, At(0.8), Wall(0.8));
    ASSERT_EQ(sink.rows.size(), 3u);
    EXPECT_EQ(sink.rows[2].unitId, "QM462-00017");
    units[1].OnQuality(Quality(1, 3), At(0.9));
    // Records the report's wall and steady time for the second unit. At 1.0 s its reportAge is 100
    // ms.
    live.Reported(1, {Wall(0.9), At(0.9)});
    live.Send(units, runs, At(1.0), Wall(1.0));
    ASSERT_EQ(sink.rows.size(), 4u);
    EXPECT_EQ(sink.rows[3].unitAddress, "127.20.0.2");
    EXPECT_EQ(sink.rows[3].reports, 1);
    EXPECT_EQ(sink.rows[3].lastReport, Utc(0.9));
    EXPECT_EQ(sink.rows[3].reportAge, milliseconds(100));
    live.TouchAll();
    live.Send(units, runs, At(1.5), Wall(1.5));
    EXPECT_EQ(sink.rows.size(), 4u) << "the quiet time grows with the clock alone: no change";

    // End sends each unit's ended row. The first unit never answered and ends Silent. The second
    // had one report of three and ends Incomplete.
    live.End(units, runs, At(2), Wall(2));
    ASSERT_EQ(sink.rows.size(), 6u) << "every unit's verdict, changed or not";
    EXPECT_EQ(sink.rows[4].outcome, results::Outcome::Silent);
    EXPECT_EQ(sink.rows[5].outcome, results::Outcome::Incomplete);
}

}  // namespace
}  // namespace qm462::watch
