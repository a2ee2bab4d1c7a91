#pragma once
// Yield of the line over a period, in total and by day, hour or station.
// A unit is known by its unit id; runs whose unit never answered count as
// runs only. First-pass yield: among units whose first run ever falls in
// the group, the share whose first run passed. Final yield: among units
// tested in the group, the share whose latest run there passed. Retests:
// runs in the group that were not their unit's first run ever.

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
    std::int64_t units = 0;
    std::int64_t firstRuns = 0;    // units whose first run ever is in the group
    std::int64_t firstPassed = 0;  // ... and passed
    std::int64_t finalPassed = 0;  // units whose latest run in the group passed
    std::int64_t retests = 0;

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
