// A unit's session: its course through the windows, the limits it misses,
// its silences, and the outcome and exit status that follow.

#include <gtest/gtest.h>

#include <functional>

#include "tests/watch/session_fixture.hpp"

namespace qm462::watch {
namespace {

using namespace test;
using std::chrono::milliseconds;

// The 5000 ms timeout is the 5 s that the silence, no-answer and "within 5 s" cases below count
// from.
TestRules Rules(int window = 3)
{
    TestRules rules;
    rules.window = window;
    rules.timeout = milliseconds(5000);
    return rules;
}

// dev_info at 0.1 s gives Answered, and the third report at 3.1 s fills the three-report window,
// giving WindowsFull along with Report. The fm_freq at 0.6 s came before the fill, and a fourth
// report does not finish the session. Only the fm_freq at 4.1 s, after the fill, finishes it, with
// four reports counted.
TEST(UnitSession, FinishesOnceTheWindowsAreFullAndOneMoreFrequencyCame)
{
    UnitSession unit(Unit(), Rules(3), At(0));
    EXPECT_EQ(unit.OnInfo(Info(), At(0.1)), std::vector{Change::Answered});
    unit.OnFrequencies(Freq(), At(0.6));
    EXPECT_EQ(unit.OnQuality(Quality(1, 3), At(1.1)), std::vector{Change::Report});
    EXPECT_EQ(unit.StateText(At(1.2)), "measuring 1 of 3");
    unit.OnQuality(Quality(2, 3), At(2.1));
    // The extra parentheses stop the comma inside the braced list from splitting the macro's
    // arguments.
    EXPECT_EQ(unit.OnQuality(Quality(3, 3), At(3.1)), (std::vector{Change::Report, Change::WindowsFull}));
    EXPECT_FALSE(unit.Finished()) << "a frequency from before the windows filled is not enough";
    unit.OnQuality(Quality(4, 3), At(3.6));
    EXPECT_FALSE(unit.Finished());
    unit.OnFrequencies(Freq(), At(4.1));
    EXPECT_TRUE(unit.Finished());
    EXPECT_EQ(unit.Reports(), 4);
    EXPECT_EQ(unit.Result(), Outcome::Pass);
}

// The state that the terminal and the live rows show says PASS only where
// the verdict would be PASS were the run to end now.
TEST(UnitSession, ItsStateNeverSaysMoreThanItsVerdictWould)
{
    // withFreq adds a 98.5 MHz limit on channel 1 and sends no fm_freq. With both windows full the
    // state must still read "measuring 2 of 2", to match an Incomplete verdict, and not "pass".
    TestRules withFreq = Rules(2);
    withFreq.limits.channels[0].freqMhz = 98.5;
    const auto nothing = [](UnitSession&) {};
    const struct {
        const char* name;
        TestRules rules;
        UnitInfo info;
        std::function<void(UnitSession&)> after;
        const char* state;
        Outcome verdict;
    } cases[] = {
        {"clean and full", Rules(2), Info(), nothing, "pass", Outcome::Pass},
        {"a unit id that is not printable ASCII", Rules(2), Info(L"QM462-\u00e9"), nothing, "protocol fault",
         Outcome::ProtocolFault},
        {"dev_info that is not JSON",
         Rules(2),
         {L"QM462-00017", 10020030, "{\"msg\":\"dev_info\",}"},
         nothing,
         "protocol fault",
         Outcome::ProtocolFault},
        {"unasked reports", Rules(2), Info(), [](UnitSession& u) { u.OnNotTaken(NotTaken::Unasked, At(2.5)); },
         "unasked reports", Outcome::UnaskedReports},
        {"full windows, no fm_freq since for its limit", withFreq, Info(), nothing, "measuring 2 of 2",
         Outcome::Incomplete},
    };
    // Every case gets the same two reports at 1 s and 2 s, which fill the two-report window, then
    // its own extra step. The state text at 2.6 s is checked against the verdict of that same
    // session.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnitSession unit(Unit(), c.rules, At(0));
        unit.OnInfo(c.info, At(0.1));
        unit.OnQuality(Quality(1, 2), At(1));
        unit.OnQuality(Quality(2, 2), At(2));
        c.after(unit);
        EXPECT_EQ(unit.StateText(At(2.6)), c.state);
        EXPECT_EQ(unit.Result(), c.verdict);
    }
}

// With reports = 2 the session finishes after the second report, though the ten-report window is
// only two-tenths full.
TEST(UnitSession, ReportsRuleFinishesAfterThatManyReports)
{
    TestRules rules = Rules(10);
    rules.reports = 2;
    UnitSession unit(Unit(), rules, At(0));
    unit.OnInfo(Info(), At(0.1));
    unit.OnQuality(Quality(1, 10), At(1));
    EXPECT_FALSE(unit.Finished());
    unit.OnQuality(Quality(2, 10), At(2));
    EXPECT_TRUE(unit.Finished());
}

// min-rssi -50 and a required pilot apply on every channel. The first report has mean -70 and
// pilot "0" but is not judged, because the window is not yet full. A mean of exactly -50 passes,
// so the limit includes its bound.
TEST(UnitSession, LimitsCountOnlyWithFullWindowsAndKeepTheWorstValue)
{
    TestRules rules = Rules(2);
    for (ChannelLimits& c : rules.limits.channels) {
        c.minRssi = -50;
        c.requirePilot = true;
    }
    UnitSession unit(Unit(), rules, At(0));
    unit.OnInfo(Info(), At(0.1));
    unit.OnQuality(Quality(1, 2, -70, 30, L"0"), At(1));  // not full yet: not judged
    EXPECT_TRUE(unit.Violations().empty());
    unit.OnQuality(Quality(2, 2, -50), At(2));
    EXPECT_TRUE(unit.Violations().empty());
    EXPECT_EQ(unit.StateText(At(2.1)), "pass");

    QualityReport report = Quality(2, 2, -50);
    // Only the sum changes here, so the exact mean is -104 / 2 = -52 while the rssiMean field
    // stays -50. The limit is judged on the sum.
    report.channels[1].rssiSum = 2 * -52;
    unit.OnQuality(report, At(3));
    report.channels[1].rssiSum = 2 * -55;
    report.channels[3].pilot = {L"off", true};
    unit.OnQuality(report, At(4));
    report.channels[1].rssiSum = 2 * -53;
    unit.OnQuality(report, At(5));

    // Channel 2's exact means run -52, -55, -53. The violation keeps -55, the worst, not the
    // latest -53. Channel 4's "off" came in one report and is kept as its measured text.
    const auto violations = unit.Violations();
    ASSERT_EQ(violations.size(), 2u);
    EXPECT_EQ(violations[0].channel, 2);
    EXPECT_EQ(violations[0].violation.limit, Limit::MinRssi);
    EXPECT_EQ(violations[0].violation.measured, L"-55");
    EXPECT_EQ(violations[1].channel, 4);
    EXPECT_EQ(violations[1].violation.limit, Limit::RequirePilot);
    EXPECT_EQ(violations[1].violation.measured, L"off");
    // ChannelFails takes the same one-based channel numbers as Violations: 2 means channels[1].
    EXPECT_TRUE(unit.ChannelFails(2, Limit::MinRssi));
    EXPECT_FALSE(unit.ChannelFails(1, Limit::MinRssi));
    EXPECT_EQ(unit.Result(), Outcome::Fail);
    EXPECT_EQ(unit.StateText(At(5.1)), "fail");
}

// A 98.5 MHz limit on channel 3 with a one-report window. A frequency that is off before the fill
// is forgiven if a right one follows before the fill. The last one before the fill is judged when
// the window fills. Ones that come after the fill are judged too. With no frequency at all the
// verdict is Incomplete, not Pass.
TEST(UnitSession, FrequencyIsJudgedOnceTheWindowsAreFull)
{
    TestRules rules = Rules(1);
    rules.limits.channels[2].freqMhz = 98.5;
    struct Case {
        std::function<void(UnitSession&)> feed;
        Outcome outcome;
    };
    const Case cases[] =
        {
            // Off before the windows filled, right after: passes.
            {[](UnitSession& u) {
        u.OnFrequencies(Freq(90000), At(0.5));
        u.OnFrequencies(Freq(98500), At(0.7));
        u.OnQuality(Quality(1, 1), At(1));
             },
             Outcome::Pass},
            // The last frequency before the windows filled counts when they fill.
            {[](UnitSession& u) {
        u.OnFrequencies(Freq(98700), At(0.5));
        u.OnQuality(Quality(1, 1), At(1));
             },
             Outcome::Fail},
               {[](UnitSession& u) {
        u.OnQuality(Quality(1, 1), At(1));
        u.OnFrequencies(Freq(98400), At(1.5));
        u.OnFrequencies(Freq(99000), At(2));
                },
                Outcome::Fail},
        {[](UnitSession& u) { u.OnQuality(Quality(1, 1), At(1)); }, Outcome::Incomplete},
        };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        UnitSession unit(Unit(), rules, At(0));
        unit.OnInfo(Info(), At(0.1));
        cases[i].feed(unit);
        EXPECT_EQ(unit.Result(), cases[i].outcome);
    }
}

TEST(UnitSession, SilenceAndNoAnswerFollowTheTimeOut)
{
    UnitSession never(Unit(), Rules(), At(0));
    // Silence needs strictly more than the 5 s timeout: at exactly 5 s nothing has changed and the
    // state is still "waiting".
    EXPECT_TRUE(never.OnClock(At(5)).empty());
    EXPECT_EQ(never.StateText(At(5)), "waiting");
    EXPECT_EQ(never.OnClock(At(5.1)), std::vector{Change::NoAnswer});
    // NoAnswer comes once; later clock ticks return no change.
    EXPECT_TRUE(never.OnClock(At(6)).empty()) << "said once";
    EXPECT_TRUE(never.Finished());
    EXPECT_EQ(never.Result(), Outcome::Silent);
    // A dev_info after the timeout does not turn Silent back into an answer.
    never.OnInfo(Info(), At(7));  // too late still counts as no answer
    EXPECT_EQ(never.Result(), Outcome::Silent);
    EXPECT_EQ(never.Judge().reasons, std::vector<std::string>{"no dev_info within 5 s"});

    UnitSession quiet(Unit(), Rules(), At(0));
    quiet.OnInfo(Info(), At(1));
    quiet.OnQuality(Quality(1, 3), At(2));
    // The last report came at 2 s, so 4.5 s shows 2.5 s of silence as "2 s", with the fraction
    // dropped.
    EXPECT_EQ(quiet.StateText(At(4.5)), "silent for 2 s");
    EXPECT_TRUE(quiet.OnClock(At(7)).empty());
    // 7.0 s is exactly 5 s after the last report and changes nothing; 7.1 s is past it and gives
    // FellSilent.
    EXPECT_EQ(quiet.OnClock(At(7.1)), std::vector{Change::FellSilent});
    EXPECT_TRUE(quiet.Finished()) << "given up on while silent";
    // A report after the silence gives Back and reopens the session, but the Silent verdict stays.
    EXPECT_EQ(quiet.OnQuality(Quality(2, 3), At(8)), (std::vector{Change::Back, Change::Report}));
    EXPECT_FALSE(quiet.Finished());
    EXPECT_EQ(quiet.Result(), Outcome::Silent) << "the gap stays in the verdict";
}

// Not having written the output outranks everything, silence outranks a fail whatever the unit
// order, and any outcome other than pass, such as unmeasured or faulty, exits as a fail. In make,
// the OnClock at 5.5 s makes the unit that never answered Silent. For the others it is only 4.5 s
// after their last datagram at 1 s.
TEST(ExitStatus, NotWrittenThenSilenceThenAnythingButPass)
{
    TestRules rules = Rules(1);
    rules.limits.channels[0].minRssi = -50;
    // This local enum hides test::Unit, so the lambda names the address helper with its namespace.
    enum class Unit { Passes, Fails, Silent, Unmeasured, Faulty };
    const auto make = [&](Unit kind) {
        UnitSession unit(test::Unit(), rules, At(0));
        if (kind != Unit::Silent) {
            unit.OnInfo(Info(), At(0.1));
            unit.OnFrequencies(Freq(), At(1));
        }
        if (kind == Unit::Passes || kind == Unit::Fails || kind == Unit::Faulty) {
            // -60 misses the min-rssi of -50 on channel 1, and -40 meets it.
            unit.OnQuality(Quality(1, 1, kind == Unit::Fails ? -60 : -40), At(1));
        }
        if (kind == Unit::Faulty) {
            unit.AddFault({Outcome::UnaskedReports, "unasked reports: 3"});
        }
        unit.OnClock(At(5.5));
        return unit;
    };
    struct Case {
        std::vector<Unit> units;
        bool written;
        int status;
    };
    const Case cases[] = {
        {{Unit::Passes, Unit::Passes}, true, kExitPass},
        {{Unit::Passes, Unit::Fails}, true, kExitFail},
        {{Unit::Unmeasured}, true, kExitFail},
        {{Unit::Faulty}, true, kExitFail},
        {{Unit::Fails, Unit::Silent}, true, kExitSilent},
        {{Unit::Silent, Unit::Fails}, true, kExitSilent},
        {{Unit::Passes}, false, kExitNotWritten},
        {{Unit::Silent}, false, kExitNotWritten},
    };
    for (const Case& c : cases) {
        std::vector<UnitSession> units;
        for (const Unit kind : c.units) {
            units.push_back(make(kind));
        }
        // Only the unit count is printed to tell the cases apart.
        EXPECT_EQ(ExitStatus(units, c.written), c.status) << testing::PrintToString(c.units.size());
    }
}

// With a two-report window, a window that is not full gives Incomplete with "windows n of 2",
// whether or not limits are set. An interruption adds "run interrupted" but does not keep full
// windows from passing. Passing with no limits names "no limits given". A fault outweighs a missed
// limit, which adds no reason here. Falling silent outweighs a protocol fault and is named before
// it.
TEST(UnitSession, VerdictNamesItsReasonsWorstOutcomeFirst)
{
    struct Case {
        const char* name;
        std::function<void(UnitSession&)> feed;
        bool limits;
        Outcome outcome;
        std::vector<std::string> reasons;
    };
    const Case cases[] =
        {
            // Windows not full is no pass, limits or not.
            {"unmeasured", [](UnitSession&) {}, false, Outcome::Incomplete, {"windows 0 of 2"}},
            {"half full",
             [](UnitSession& u) { u.OnQuality(Quality(1, 2), At(1)); },
             true,
             Outcome::Incomplete,
             {"windows 1 of 2"}},
            {"interrupted half full",
             [](UnitSession& u) {
        u.OnQuality(Quality(1, 2), At(1));
        u.MarkInterrupted();
             },
             false,
             Outcome::Incomplete,
             {"windows 1 of 2", "run interrupted"}},
            {"interrupted full",
             [](UnitSession& u) {
        u.OnQuality(Quality(2, 2), At(1));
        u.MarkInterrupted();
             },
             false,
             Outcome::Pass,
             {"run interrupted", "no limits given"}},
               {"full, no limits",
                [](UnitSession& u) { u.OnQuality(Quality(2, 2), At(1)); },
                false,
                Outcome::Pass,
                {"no limits given"}},
               {"full, passes", [](UnitSession& u) { u.OnQuality(Quality(2, 2), At(1)); }, true, Outcome::Pass, {}},
               // A fault outweighs a limit missed and is named before it.
        {"fault and fail",
         [](UnitSession& u) {
        u.OnQuality(Quality(2, 2, -70), At(1));
        u.AddFault({Outcome::UnaskedReports, "unasked reports: 5"});
        u.AddFault({Outcome::ProtocolFault, "ch3 rssi: missing"});
         },
         true,
         Outcome::ProtocolFault,
         {"unasked reports: 5", "ch3 rssi: missing"}},
        {"fell silent and faulty",
         [](UnitSession& u) {
        u.OnQuality(Quality(2, 2), At(1));
        u.AddFault({Outcome::ProtocolFault, "unit id changed"});
        u.OnClock(At(7));
         },
         true,
         Outcome::Silent,
         {"nothing heard for more than 5 s", "unit id changed"}},
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRules rules = Rules(2);
        if (c.limits) {
            // Only cases marked with limits get min-rssi -50 on channel 1, so the rest can show
            // "no limits given".
            rules.limits.channels[0].minRssi = -50;
        }
        UnitSession unit(Unit(), rules, At(0));
        unit.OnInfo(Info(), At(0.1));
        c.feed(unit);
        const Verdict verdict = unit.Judge();
        // The outcomes are compared as text so that a mismatch prints readable names.
        EXPECT_EQ(OutcomeText(verdict.outcome), OutcomeText(c.outcome));
        EXPECT_EQ(verdict.reasons, c.reasons);
    }
}

}  // namespace
}  // namespace qm462::watch

namespace qm462::watch::test {
namespace {

TEST(UnitSession, HostileRepliesAreFaultsNeverNumbers)
{
    struct Case {
        const char* name;
        std::function<void(UnitSession&)> feed;
        Outcome outcome;
        std::vector<std::string> reasons;
    };
    // Sends a clean frequency, then a report that fills the one-report window, so each case is
    // judged with full windows.
    const auto full = [](UnitSession& u, QualityReport report) {
        u.OnFrequencies(Freq(), At(0.5));
        u.OnQuality(report, At(1));
    };
    const Case cases[] =
        {
            {"words as RSSI",
             [&](UnitSession& u) {
        QualityReport r = Quality(1, 1);
        for (ChannelQuality& c : r.channels) {
            // The same flaw on all four channels gives one reason per channel, in channel order.
            c.rssiSample = {0, ItemFlaw::NotANumber};
        }
        full(u, r);
             },
             Outcome::ProtocolFault,
             {"ch1 rssi: not a number", "ch2 rssi: not a number", "ch3 rssi: not a number", "ch4 rssi: not a number"}},
            {"a list of two",
             [&](UnitSession& u) {
        QualityReport r = Quality(1, 1);
        r.channels[2].snrSample = {0, ItemFlaw::Missing};
        r.channels[3].snrSample = {0, ItemFlaw::Missing};
        full(u, r);
             },
             Outcome::ProtocolFault,
             {"ch3 snr: missing", "ch4 snr: missing"}},
               {"a missing item, however often",
                [&](UnitSession& u) {
        QualityReport r = Quality(1, 1);
        r.channels[1].stereo = {L"", false};
        full(u, r);
        u.OnQuality(r, At(1.5));
                },
                Outcome::ProtocolFault,
                {"ch2 stereo: missing"}},
        {"a word as pilot is no fault",
         [&](UnitSession& u) {
        // Pilot is taken as text, and these rules only require min-rssi, so a word there is
        // neither a fault nor a miss.
        QualityReport r = Quality(1, 1);
        r.channels[0].pilot = {L"on", true};
        full(u, r);
         },
         Outcome::Pass,
         {}},
        {"a frequency with trailing text",
         [&](UnitSession& u) {
        Frequencies f = Freq();
        f.kilohertz[1] = {98500, ItemFlaw::TrailingText};
        u.OnFrequencies(f, At(0.5));
        u.OnQuality(Quality(1, 1), At(1));
         },
         Outcome::ProtocolFault,
         {"ch2 freq: text after the number"}},
        {"unasked reports",
         [&](UnitSession& u) {
        full(u, Quality(1, 1));
        for (int i = 0; i < 3; ++i) {
            u.OnNotTaken(NotTaken::Unasked, At(1.1));
        }
         },
         Outcome::UnaskedReports,
         {"unasked reports: 3"}},
        {"replies the monitor would drop or cut",
         [&](UnitSession& u) {
        // Reasons are grouped by kind with a count: the two unknown kinds give one reason with 2.
        // Their order is fixed and not the order in which they were heard.
        full(u, Quality(1, 1));
        u.OnNotTaken(NotTaken::TooLong, At(1.1));
        u.OnNotTaken(NotTaken::UnknownKind, At(1.1));
        u.OnNotTaken(NotTaken::UnknownKind, At(1.1));
        u.OnNotTaken(NotTaken::ZeroByte, At(1.1));
        u.OnNotTaken(NotTaken::Unasked, At(1.1));
         },
         Outcome::ProtocolFault,
         {"datagrams too long (dropped): 1", "datagrams cut by a zero byte: 1", "datagrams of unknown kind: 2",
          "unasked reports: 1"}},
        {"dev_info only, then other things",
         [&](UnitSession& u) {
        // From 0.5 s to 6.5 s in steps of 0.5 s, 13 datagrams come in. The unit is never silent,
        // yet no fm_quality arrives within 5 s of dev_info at 0.1 s, which is enough for Silent.
        for (double t = 0.5; t < 7; t += 0.5) {
            u.OnNotTaken(NotTaken::UnknownKind, At(t));  // heard, so never "fell silent"
            u.OnClock(At(t));
        }
         },
         Outcome::Silent,
         {"no fm_quality within 5 s of dev_info", "datagrams of unknown kind: 13", "windows 0 of 1"}},
        {"fm_quality but never fm_freq",
         [&](UnitSession& u) {
        // Reports keep coming every half second, but with no fm_freq within 5 s of dev_info the
        // unit is still judged Silent.
        for (double t = 0.5; t < 7; t += 0.5) {
            u.OnQuality(Quality(1, 1), At(t));
            u.OnClock(At(t));
        }
         },
         Outcome::Silent,
         {"no fm_freq within 5 s of dev_info"}},
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestRules rules = Rules(1);
        rules.limits.channels[0].minRssi = -50;
        UnitSession unit(Unit(), rules, At(0));
        unit.OnInfo(Info(), At(0.1));
        c.feed(unit);
        const Verdict verdict = unit.Judge();
        EXPECT_EQ(OutcomeText(verdict.outcome), OutcomeText(c.outcome));
        EXPECT_EQ(verdict.reasons, c.reasons);
        // A Silent unit must be Finished, or the run would keep waiting on it.
        if (c.outcome == Outcome::Silent) {
            EXPECT_TRUE(unit.Finished()) << "a unit given up on must not hold the run";
        }
    }
}

// Window 2 and min-rssi -78 on channel 1. The first report's channel 1 RSSI is no number, so that
// channel's reading has neither sample nor mean, while channel 2 shows the clean -40.
TEST(UnitSession, NoSampleThatWasNotCleanReachesAMeanOrALimit)
{
    TestRules rules = Rules(2);
    rules.limits.channels[0].minRssi = -78;
    UnitSession unit(Unit(), rules, At(0));
    unit.OnInfo(Info(), At(0.1));
    unit.OnFrequencies(Freq(), At(0.2));

    QualityReport r = Quality(1, 2);
    r.channels[0].rssiSample = {0, ItemFlaw::NotANumber};
    r.channels[0].rssiSum = 0;
    unit.OnQuality(r, At(1));
    EXPECT_FALSE((*unit.Readings())[0].rssiSample);
    EXPECT_FALSE((*unit.Readings())[0].rssiMean);
    EXPECT_EQ((*unit.Readings())[1].rssiMean, -40.0);

    // The window still holds the word: full, but no mean, and the limit cannot pass.
    r = Quality(2, 2);
    r.channels[0].rssiSample = {-79, ItemFlaw::None};
    r.channels[0].rssiSum = -79;
    Resend(r);
    // The clean -79 joins a window that still holds the bad sample, so there is no mean, and the
    // limit fails with "none" as its value.
    unit.OnQuality(r, At(2));
    EXPECT_FALSE((*unit.Readings())[0].rssiMean);
    ASSERT_EQ(unit.Violations().size(), 1u);
    EXPECT_EQ(unit.Violations()[0].violation.measured, L"none");

    // Once it left the window the exact mean counts: -78.5 misses -78, though it truncates to -78.
    r.channels[0].rssiSample = {-78, ItemFlaw::None};
    r.channels[0].rssiSum = -79 - 78;
    Resend(r);
    r.channels[0].rssiMean = -78;
    // The bad sample has now left the window, so the exact mean is (-79 - 78) / 2 = -78.5, even
    // though the rssiMean field says -78. The violation keeps its first worst value, "none", and
    // the protocol fault outranks the fail.
    unit.OnQuality(r, At(3));
    EXPECT_EQ((*unit.Readings())[0].rssiMean, -78.5);
    EXPECT_EQ(unit.Violations()[0].violation.measured, L"none");  // the worst value stays
    EXPECT_EQ(unit.Result(), Outcome::ProtocolFault);
}

// Every case must end as PROTOCOL FAULT. Reasons that contain "windows" or "dev_info before" are
// filtered out, so only the faults themselves are compared.
TEST(UnitSession, StrictReadingAndUnitIdFaults)
{
    struct Case {
        const char* name;
        std::function<void(UnitSession&)> feed;
        std::vector<std::string> reasons;
    };
    const Case cases[] =
        {
            {"a comma in the unit id",
             [](UnitSession& u) {
        // The JSON holds "QM,462" but the monitor read "QM", so the two readings of the unit id
        // differ.
        u.OnInfo({L"QM", 1, R"({"msg":"dev_info","unit_id":"QM,462","firmware":1})"}, At(1));
             },
             {"unit id: read otherwise by the monitor"}},
            {"not JSON",
             [](UnitSession& u) {
        u.OnInfo({L"QM-1", 1, R"({"msg":"dev_info","unit_id":"QM-1",})"}, At(1));
             },
             {"dev_info: not valid JSON"}},
               {"firmware missing",
                [](UnitSession& u) {
        u.OnInfo({L"QM-1", 0, R"({"msg":"dev_info","unit_id":"QM-1"})"}, At(1));
                },
                {"firmware: missing"}},
        {"firmware as a quoted version",
         [](UnitSession& u) {
        u.OnInfo({L"QM-1", 1, R"({"msg":"dev_info","unit_id":"QM-1","firmware":"1.2.3"})"}, At(1));
         },
         {"firmware: not a whole number"}},
        {"firmware beyond 32 bits",
         [](UnitSession& u) {
        // 4294967296 does not fit in 32 bits, and the monitor's reading of 2147483647 differs from
        // the number in the JSON.
        u.OnInfo({L"QM-1", 2147483647, R"({"msg":"dev_info","unit_id":"QM-1","firmware":4294967296})"}, At(1));
         },
         {"firmware: read otherwise by the monitor"}},
        {"empty", [](UnitSession& u) { u.OnInfo(Info(L""), At(1)); }, {"unit id: empty"}},
        {"blank", [](UnitSession& u) { u.OnInfo(Info(L"  "), At(1)); }, {"unit id: blank"}},
        {"changed mid-run",
         [](UnitSession& u) {
        u.OnInfo(Info(L"A"), At(1));
        u.OnInfo(Info(L"B"), At(2));
         },
         {"unit id changed"}},
        {"changed behind the same reading",
         [](UnitSession& u) {
        // Both replies look alike to the monitor, yet the JSON ids differ, so both the misreading
        // and the change are faults.
        u.OnInfo({L"QM", 1, R"({"msg":"dev_info","unit_id":"QM,1","firmware":1})"}, At(1));
        u.OnInfo({L"QM", 1, R"({"msg":"dev_info","unit_id":"QM,2","firmware":1})"}, At(2));
         },
         {"unit id: read otherwise by the monitor", "unit id changed"}},
        {"five RSSI items",
         [](UnitSession& u) {
        u.OnInfo(Info(), At(0.5));
        QualityReport r = Quality(1, 1);
        // Four channels but five RSSI items: the count itself is the fault.
        r.datagram = R"({"msg":"fm_quality","rssi":[-41,-41,-41,-41,-41],"snr":[31,31,31,31]})";
        u.OnQuality(r, At(1));
         },
         {"rssi: 5 items"}},
        {"a number the monitor reads otherwise",
         [](UnitSession& u) {
        u.OnInfo(Info(), At(0.5));
        Frequencies f = Freq();
        // 1e5 in JSON is 100000, which differs from the 98500 the monitor reported for channel 4.
        f.datagram = R"({"msg":"fm_freq","freq":[98500,98500,98500,1e5]})";
        u.OnFrequencies(f, At(1));
         },
         {"ch4 freq: read otherwise by the monitor"}},
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnitSession unit(Unit(), Rules(1), At(0));
        c.feed(unit);
        const Verdict verdict = unit.Judge();
        EXPECT_EQ(OutcomeText(verdict.outcome), "PROTOCOL FAULT");
        std::vector<std::string> faults;
        for (const std::string& reason : verdict.reasons) {
            if (reason.find("windows") == std::string::npos && reason.find("dev_info before") == std::string::npos) {
                faults.push_back(reason);
            }
        }
        EXPECT_EQ(faults, c.reasons);
    }
}

// The sum gives an exact mean of (-78 - 79) / 2 = -78.5, which misses -78, though the monitor's
// shown mean of -78 would pass. The fm_freq at 1.5 s comes after the fill, so the session can
// reach a verdict. The violation names -78.5.
TEST(UnitSession, ExactMeanJustBelowTheLimitFails)
{
    TestRules rules = Rules(2);
    rules.limits.channels[0].minRssi = -78;
    UnitSession unit(Unit(), rules, At(0));
    unit.OnInfo(Info(), At(0.1));
    unit.OnFrequencies(Freq(), At(0.2));
    QualityReport r = Quality(2, 2);
    r.channels[0].rssiSum = -78 - 79;
    r.channels[0].rssiMean = -78;  // as the monitor shows it
    unit.OnQuality(r, At(1));
    unit.OnFrequencies(Freq(), At(1.5));
    EXPECT_EQ(unit.Result(), Outcome::Fail);
    ASSERT_EQ(unit.Violations().size(), 1u);
    EXPECT_EQ(unit.Violations()[0].violation.measured, L"-78.5");
}

}  // namespace
}  // namespace qm462::watch::test
