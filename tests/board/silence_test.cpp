// A running unit is silent once quiet for longer than its watch's time-out,
// its quiet time being what the watch wrote plus the time since the board
// saw the row change, both on monotonic clocks: a bench clock minutes off
// neither makes a unit silent nor keeps it from being; and the board tells
// the streams at the time a unit goes silent, with no change in the store.

#include <gtest/gtest.h>

#include "board_fixture.hpp"
#include "live_json.hpp"
#include "row_clock.hpp"

namespace qm462::board::test {
namespace {

using namespace std::chrono;
using nlohmann::json;

// How far a bench's clock is from the board's.
constexpr milliseconds kSkews[] = {seconds{-600}, seconds{-30}, seconds{0}, seconds{30}, seconds{600}};

// A unit of a bench whose clock is `skew` off, last heard `age` before its row was written.
results::LiveUnit Skewed(milliseconds skew, milliseconds age, milliseconds timeout)
{
    results::LiveUnit unit = RunningUnit(1, "192.168.1.21", "QM462-1");
    unit.timeout = timeout;
    unit.started = Now() + skew - seconds{5};
    unit.updated = Now() + skew;
    unit.lastReport = unit.updated - age;
    unit.reportAge = age;
    unit.standing = "measuring";
    return unit;
}

TEST(SilenceTest, QuietTimeCountsOnMonotonicClocksWhateverTheBenchClockSays)
{
    const milliseconds timeout{5000};
    for (const milliseconds skew : kSkews) {
        SCOPED_TRACE("bench clock off by " + std::to_string(skew.count()) + " ms");
        RowClock rows;
        const auto t0 = SteadyClock::now();
        results::LiveUnit unit = Skewed(skew, milliseconds{800}, timeout);
        const auto silentAt = [&](milliseconds later) {
            return Silent(unit, Now(), rows.Quiet({unit}, t0 + later).at(0));
        };
        EXPECT_FALSE(silentAt(milliseconds{0})) << "seen for the first time: counts as changed now";
        EXPECT_FALSE(silentAt(milliseconds{4200}));
        EXPECT_TRUE(silentAt(milliseconds{4201}));
        const auto due = NextSilence({unit}, rows.Quiet({unit}, t0), t0);
        ASSERT_TRUE(due);
        EXPECT_EQ(duration_cast<milliseconds>(*due - t0), milliseconds{4201});

        // A new row (the watch wrote again) starts the board's count again.
        unit.reports += 1;
        unit.reportAge = milliseconds{100};
        EXPECT_FALSE(silentAt(milliseconds{6000}));
        EXPECT_FALSE(silentAt(milliseconds{10900}));
        EXPECT_TRUE(silentAt(milliseconds{10901}));

        // An older state, from a read begun before the latest: no change.
        results::LiveUnit before = unit;
        before.reports -= 1;
        rows.Quiet({before}, t0 + milliseconds{5000}, t0 + milliseconds{10000});
        EXPECT_TRUE(silentAt(milliseconds{10901}));

        unit.outcome = results::Outcome::Pass;
        EXPECT_FALSE(silentAt(milliseconds{60000})) << "an ended unit is never silent";
        EXPECT_FALSE(NextSilence({unit}, rows.Quiet({unit}, t0 + milliseconds{60000}), t0 + milliseconds{60000}));
    }
}

// Silent past its time-out, its watch gone past the time-out and 30 s more:
// the tile's ABANDONED, on the same monotonic reckoning and never from the
// bench's clock.
TEST(SilenceTest, AUnitQuietPastItsTimeOutAndThirtySecondsMoreHasLostItsWatch)
{
    const milliseconds timeout{5000};
    for (const milliseconds skew : kSkews) {
        SCOPED_TRACE("bench clock off by " + std::to_string(skew.count()) + " ms");
        RowClock rows;
        const auto t0 = SteadyClock::now();
        results::LiveUnit unit = Skewed(skew, milliseconds{800}, timeout);
        const auto at = [&](milliseconds later) {
            const auto quiet = rows.Quiet({unit}, t0 + later).at(0);
            return std::pair{Silent(unit, Now(), quiet), Abandoned(unit, Now(), quiet)};
        };
        EXPECT_EQ(at(milliseconds{0}), std::pair(false, false));
        EXPECT_EQ(at(milliseconds{4201}), std::pair(true, false));
        EXPECT_EQ(at(milliseconds{34200}), std::pair(true, false));
        EXPECT_EQ(at(milliseconds{34201}), std::pair(true, true));
        unit.outcome = results::Outcome::Silent;
        EXPECT_EQ(at(milliseconds{60000}), std::pair(false, false)) << "its watch ended it";
    }
}

TEST(SilenceTest, ARowOfAnOlderWatchIsJudgedByItsReportTime)
{
    results::LiveUnit unit = Skewed(seconds{0}, milliseconds{0}, milliseconds{5000});
    unit.reportAge.reset();
    unit.lastReport = Now() - seconds{6};
    EXPECT_TRUE(Silent(unit, Now(), RowClock().Quiet({unit}, SteadyClock::now()).at(0)));
    unit.lastReport = Now() - seconds{1};
    EXPECT_FALSE(Silent(unit, Now(), RowClock().Quiet({unit}, SteadyClock::now()).at(0)));
}

class SilenceStreamTest : public BoardTest {};

bool SilentIn(const SseEvent& event)
{
    const json units = json::parse(event.data).at("units");
    return units.size() == 1 && units.at(0).at("silent").get<bool>();
}

// The row stays as written (its watch killed): the stream says silent when
// the time-out has passed on the board's clock, not sooner, and not later
// than a moment after.
TEST_P(SilenceStreamTest, AUnitWhoseWatchStoppedGoesSilentAtItsTimeOnTheBoardsClock)
{
    Serve();
    for (const milliseconds skew : {seconds{-600}, seconds{-30}, seconds{30}, seconds{600}}) {
        SCOPED_TRACE("bench clock off by " + std::to_string(skew.count()) + " ms");
        results::LiveUnit unit = Skewed(skew, milliseconds{500}, milliseconds{1500});
        unit.runId = results::test::RunId(static_cast<int>(skew.count() / 1000 + 1000));
        EventStream stream(Server());
        const auto whole = stream.Next(seconds{2});
        ASSERT_TRUE(whole);
        const auto written = steady_clock::now();
        results::PutLive(Writer().Db(), unit);
        // The row as written: not silent.
        std::optional<SseEvent> event;
        for (event = stream.Next(EventDeadline()); event && json::parse(event->data).at("units").empty();) {
            event = stream.Next(EventDeadline());
        }
        ASSERT_TRUE(event);
        EXPECT_FALSE(SilentIn(*event)) << event->data;
        // Then silent, with no write, 1 s after it was written.
        event = stream.Next(seconds{3});
        const auto took = duration_cast<milliseconds>(steady_clock::now() - written);
        ASSERT_TRUE(event) << "not told the unit went silent";
        EXPECT_TRUE(SilentIn(*event)) << event->data;
        EXPECT_GE(took, milliseconds{1000});
        EXPECT_LE(took, milliseconds{1000} + EventDeadline());
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, SilenceStreamTest, testing::Values(Backend::Sqlite, Backend::Postgres),
                         results::test::BackendName);

}  // namespace
}  // namespace qm462::board::test
