// A change event holds what a page that saw the previous read needs: the
// units whose rows changed, those gone, and nothing when only the clock moved.

#include "live_changes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "board_fixture.hpp"

namespace qm462::board::test {
namespace {

using namespace std::chrono;
using nlohmann::json;

// The unit ids (or "station/address" for the gone) an update names.
std::vector<std::string> Ids(const json& units)
{
    std::vector<std::string> ids;
    for (const json& unit : units) {
        // A unit still in view is named by its unitId; a gone unit carries no unitId, so it is
        // named by station and address joined with a slash, the form the step table uses for what
        // is gone.
        ids.push_back(unit.contains("unitId")
                          ? unit.at("unitId").get<std::string>()
                          : unit.at("station").get<std::string>() + "/" + unit.at("address").get<std::string>());
    }
    return ids;
}

TEST(LiveChangesTest, EachReadSendsOnlyWhatChangedSinceThePrevious)
{
    const results::UtcTime t0 = time_point_cast<milliseconds>(system_clock::now());
    results::LiveUnit a = RunningUnit(1, "192.168.1.21", "QM-A");
    results::LiveUnit b = RunningUnit(2, "192.168.1.22", "QM-B");
    a.outcome = results::Outcome::Pass;
    // With an end time set, a counts as ended, so a later step can check that time passing alone
    // is no change for it.
    a.ended = a.updated;
    b.lastReport = t0;

    LiveChanges changes;
    // Even with no units at all, the first read yields an update, and that update is the whole
    // state.
    const auto first = changes.Next({}, t0);
    ASSERT_TRUE(first && first->whole) << "the first read is the whole state, even of no unit";
    EXPECT_EQ(json::parse(first->state).at("units").size(), 0u);

    struct Step {
        const char* what;
        std::vector<results::LiveUnit> units;
        milliseconds at;
        std::optional<std::vector<std::string>> changed;  // none: no update
        std::vector<std::string> gone;
    };
    results::LiveUnit bReported = b;
    bReported.reports += 1;
    bReported.lastReport = t0 + seconds{1};
    // Every step feeds the same LiveChanges object, so each expectation depends on the step before
    // it. Step three differs from step two only in b's report count and time. The 62-second step
    // moves b past its time-out, so its row changes although its data did not. The last step drops
    // a, which then shows up only under "gone".
    const std::vector<Step> steps = {
        {"two units come", {a, b}, milliseconds{0}, std::vector<std::string>{"QM-A", "QM-B"}, {}},
        {"only the clock moved: the ended unit's age is no change", {a, b}, milliseconds{3000}, std::nullopt, {}},
        {"one unit reports", {a, bReported}, milliseconds{3000}, std::vector<std::string>{"QM-B"}, {}},
        {"it goes quiet past its time-out", {a, bReported}, milliseconds{62000}, std::vector<std::string>{"QM-B"}, {}},
        {"a unit's row is gone",
         {bReported},
         milliseconds{62000},
         std::vector<std::string>{},
         {"bench-1/192.168.1.21"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const auto update = changes.Next(step.units, t0 + step.at);
        // A step with no expected list must give no update at all, not an empty one.
        ASSERT_EQ(update.has_value(), step.changed.has_value());
        if (!update) {
            continue;
        }
        EXPECT_FALSE(update->whole);
        const json change = json::parse(update->change);
        EXPECT_EQ(Ids(change.at("units")), *step.changed);
        EXPECT_EQ(Ids(change.at("gone")), step.gone);
        // Each change also carries the whole state, which lists every unit of that step and has
        // the same "now" as the change.
        EXPECT_EQ(Ids(json::parse(update->state).at("units")).size(), step.units.size());
        EXPECT_EQ(change.at("now"), json::parse(update->state).at("now"));
    }
}

}  // namespace
}  // namespace qm462::board::test
