#pragma once
// Yield of the line over a period, in total and by day, hour or station.
// A unit is known by its unit id; runs whose unit never answered count as
// runs only. A run is finished once it has an outcome or reads ABANDONED
// (finished, not passed). First-pass yield: among units whose first run
// ever falls in the group and is finished, the share whose first run
// passed; a unit whose first run is still running is "first run in test".
// Final yield: among units tested in the group, each by its latest
// finished run there, the share that passed; a unit with no finished run
// there yet is "in test". So a retest moves neither yield until it ends.
// Retests: runs in the group that were not their unit's first run ever.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "results/period.hpp"
#include "results/store.hpp"

namespace qm462::results {

enum class YieldGrouping { None, Day, Hour, Station };
std::string_view YieldGroupingName(YieldGrouping by);  // "", "day", "hour", "station"
std::optional<YieldGrouping> ParseYieldGrouping(std::string_view text);

struct YieldFigures {
    std::int64_t runs = 0;
    std::int64_t runsWithoutUnit = 0;
    std::int64_t units = 0;        // with a finished run in the group
    std::int64_t firstRuns = 0;    // units whose first run ever is in the group and finished
    std::int64_t firstPassed = 0;  // ... and passed
    std::int64_t finalPassed = 0;  // units whose latest finished run in the group passed
    std::int64_t retests = 0;
    std::int64_t firstInTest = 0;  // units whose first run ever is in the group, still running
    std::int64_t unitsInTest = 0;  // units tested in the group without a finished run there yet

    std::optional<double> FirstPassYield() const;  // none without first runs
    std::optional<double> FinalYield() const;      // none without units
    bool operator==(const YieldFigures&) const = default;
};

struct YieldGroup {
    std::string key;               // "2026-12-16", "2026-12-16T08", or the station
    std::optional<UtcTime> start;  // of the day or hour
    YieldFigures figures;
};

struct YieldReport {
    Period period;
    YieldGrouping by = YieldGrouping::None;
    YieldFigures total;
    std::vector<YieldGroup> groups;  // by time or station name; empty without a grouping
};

// Days and hours are UTC. Throws DbError.
YieldReport Yield(Store& store, const Period& period, YieldGrouping by = YieldGrouping::None);
// The same for several groupings from one read of the period's runs.
std::vector<YieldReport> Yield(Store& store, const Period& period, std::span<const YieldGrouping> groupings);

}  // namespace qm462::results
