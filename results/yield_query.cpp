#include "results/yield_query.hpp"

#include <chrono>

namespace qm462::results {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kHourMs = 3'600'000;

std::string GroupKeySql(YieldGrouping by)
{
    switch (by) {
    case YieldGrouping::Day: return "r.started_ms / " + std::to_string(kDayMs);
    case YieldGrouping::Hour: return "r.started_ms / " + std::to_string(kHourMs);
    case YieldGrouping::Station: return "r.station";
    case YieldGrouping::None: break;
    }
    return "0";
}

std::optional<double> Share(std::int64_t part, std::int64_t whole)
{
    return whole > 0 ? std::optional(static_cast<double>(part) / static_cast<double>(whole)) : std::nullopt;
}

}  // namespace

std::string_view YieldGroupingName(YieldGrouping by)
{
    switch (by) {
    case YieldGrouping::Day: return "day";
    case YieldGrouping::Hour: return "hour";
    case YieldGrouping::Station: return "station";
    case YieldGrouping::None: break;
    }
    return "";
}

std::optional<YieldGrouping> ParseYieldGrouping(std::string_view text)
{
    for (const YieldGrouping by : {YieldGrouping::Day, YieldGrouping::Hour, YieldGrouping::Station}) {
        if (text == YieldGroupingName(by)) {
            return by;
        }
    }
    return std::nullopt;
}

std::optional<double> YieldFigures::FirstPassYield() const { return Share(firstPassed, firstRuns); }
std::optional<double> YieldFigures::FinalYield() const { return Share(finalPassed, units); }

YieldReport Yield(Store& store, const Period& period, YieldGrouping by)
{
    // One pass over the period's runs. Whether a run is its unit's first ever
    // is one probe of run_by_unit; the latest run of a unit is numbered per
    // group and over the whole period, so the total's units come from the
    // same rows (each unit's latest run lies in exactly one group).
    std::vector<DbValue> params;
    const std::string sql =
        "WITH p AS (SELECT " + GroupKeySql(by) +
        " AS k, r.unit_id AS unit, r.started_ms AS t, r.run_uuid AS id, "
        "CASE WHEN r.outcome = 'PASS' THEN 1 ELSE 0 END AS passed, "
        "CASE WHEN r.unit_id IS NOT NULL AND NOT EXISTS (SELECT 1 FROM run e WHERE e.unit_id = r.unit_id "
        "AND e.started_ms <= r.started_ms AND (e.started_ms < r.started_ms OR e.run_uuid < r.run_uuid)) "
        "THEN 1 ELSE 0 END AS first_ever "
        "FROM run r WHERE 1 = 1" +
        PeriodCondition(period, "r.started_ms", params) +
        "), q AS (SELECT p.*, "
        "ROW_NUMBER() OVER (PARTITION BY k, unit ORDER BY t DESC, id DESC) AS latest_here, "
        "ROW_NUMBER() OVER (PARTITION BY unit ORDER BY t DESC, id DESC) AS latest_all FROM p) "
        "SELECT k, COUNT(*), "
        "SUM(CASE WHEN unit IS NULL THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN unit IS NOT NULL AND latest_here = 1 THEN 1 ELSE 0 END), "
        "SUM(first_ever), SUM(first_ever * passed), "
        "SUM(CASE WHEN unit IS NOT NULL AND latest_here = 1 THEN passed ELSE 0 END), "
        "SUM(CASE WHEN unit IS NOT NULL AND first_ever = 0 THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN unit IS NOT NULL AND latest_all = 1 THEN 1 ELSE 0 END), "
        "SUM(CASE WHEN unit IS NOT NULL AND latest_all = 1 THEN passed ELSE 0 END) "
        "FROM q GROUP BY k ORDER BY k";

    YieldReport report;
    report.period = period;
    report.by = by;
    YieldFigures& total = report.total;
    for (const DbRow& row : store.Db().Query(sql, params)) {
        YieldFigures f;
        f.runs = row[1].Int();
        f.runsWithoutUnit = row[2].Int();
        f.units = row[3].Int();
        f.firstRuns = row[4].Int();
        f.firstPassed = row[5].Int();
        f.finalPassed = row[6].Int();
        f.retests = row[7].Int();
        total.runs += f.runs;
        total.runsWithoutUnit += f.runsWithoutUnit;
        total.firstRuns += f.firstRuns;
        total.firstPassed += f.firstPassed;
        total.retests += f.retests;
        total.units += row[8].Int();
        total.finalPassed += row[9].Int();
        if (by == YieldGrouping::None) {
            continue;
        }
        YieldGroup group;
        group.figures = f;
        if (by == YieldGrouping::Station) {
            group.key = row[0].Text();
        } else {
            const std::int64_t step = by == YieldGrouping::Day ? kDayMs : kHourMs;
            const UtcTime start{std::chrono::milliseconds{row[0].Int() * step}};
            group.start = start;
            const std::string iso = IsoUtc(start);  // "2026-12-16T08:00:00.000Z"
            group.key = by == YieldGrouping::Day ? iso.substr(0, 10) : iso.substr(0, 13);
        }
        report.groups.push_back(std::move(group));
    }
    return report;
}

}  // namespace qm462::results
