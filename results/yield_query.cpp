#include "results/yield_query.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace qm462::results {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kHourMs = 3'600'000;

std::optional<double> Share(std::int64_t part, std::int64_t whole)
{
    return whole > 0 ? std::optional(static_cast<double>(part) / static_cast<double>(whole)) : std::nullopt;
}

struct Tally {
    YieldFigures figures;
    std::unordered_map<std::uint32_t, bool> latestPassed;  // unit number -> its latest run passed

    void Add(std::optional<std::uint32_t> unit, bool passed, bool first)
    {
        ++figures.runs;
        if (!unit) {
            ++figures.runsWithoutUnit;
            return;
        }
        figures.firstRuns += first ? 1 : 0;
        figures.firstPassed += first && passed ? 1 : 0;
        figures.retests += first ? 0 : 1;
        latestPassed.insert_or_assign(*unit, passed);
    }
    YieldFigures Done()
    {
        figures.units = static_cast<std::int64_t>(latestPassed.size());
        for (const auto& [unit, passed] : latestPassed) {
            figures.finalPassed += passed ? 1 : 0;
        }
        return figures;
    }
};

using Groups = std::map<std::pair<std::int64_t, std::string>, Tally>;  // by start (day, hour) or station

YieldReport GroupReport(const Period& period, YieldGrouping by, const YieldFigures& total, Groups& groups)
{
    YieldReport report;
    report.period = period;
    report.by = by;
    report.total = total;
    for (auto& [key, tally] : groups) {
        YieldGroup group;
        group.figures = tally.Done();
        if (by == YieldGrouping::Station) {
            group.key = key.second;
        } else {
            const UtcTime start{std::chrono::milliseconds{key.first}};
            group.start = start;
            const std::string iso = IsoUtc(start);  // "2026-12-16T08:00:00.000Z"
            group.key = by == YieldGrouping::Day ? iso.substr(0, 10) : iso.substr(0, 13);
        }
        report.groups.push_back(std::move(group));
    }
    return report;
}

}  // namespace

std::string_view YieldGroupingName(YieldGrouping by)
{
    switch (by) {
    case YieldGrouping::Day:
        return "day";
    case YieldGrouping::Hour:
        return "hour";
    case YieldGrouping::Station:
        return "station";
    case YieldGrouping::None:
        break;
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

std::vector<YieldReport> Yield(Store& store, const Period& period, std::span<const YieldGrouping> groupings)
{
    // One read of the period's runs in start order, from one index that
    // holds all it needs (whether a run is its unit's first ever is kept in
    // the run). The latest run of each unit, per group and over the period,
    // is kept here: later rows replace earlier ones.
    std::vector<DbValue> params;
    const std::string sql =
        "SELECT r.started_ms, r.station, r.unit_id, CASE WHEN r.outcome = 'PASS' THEN 1 ELSE 0 END, "
        "CASE WHEN r.first_run THEN 1 ELSE 0 END FROM run r WHERE 1 = 1" +
        PeriodCondition(period, "r.started_ms", params) + " ORDER BY r.started_ms, r.run_uuid";

    // Each unit id is hashed once per row and numbered at its first row, so
    // that the tallies (the total and one per group) key on small integers.
    std::unordered_map<std::string, std::uint32_t> unitNumbers;
    Tally total;
    std::vector<Groups> groupsOf(groupings.size());
    for (const DbRow& row : store.Db().Query(sql, params)) {
        std::optional<std::uint32_t> unit;
        if (!row[2].Null()) {
            unit = unitNumbers.try_emplace(row[2].Text(), static_cast<std::uint32_t>(unitNumbers.size())).first->second;
        }
        const bool passed = row[3].Int() != 0;
        const bool first = row[4].Int() != 0;
        total.Add(unit, passed, first);
        for (std::size_t g = 0; g < groupings.size(); ++g) {
            const YieldGrouping by = groupings[g];
            if (by == YieldGrouping::Station) {
                groupsOf[g][{0, row[1].Text()}].Add(unit, passed, first);
            } else if (by != YieldGrouping::None) {
                const std::int64_t started = row[0].Int();
                const std::int64_t step = by == YieldGrouping::Day ? kDayMs : kHourMs;
                groupsOf[g][{started - started % step, {}}].Add(unit, passed, first);
            }
        }
    }

    const YieldFigures figures = total.Done();
    std::vector<YieldReport> reports;
    for (std::size_t g = 0; g < groupings.size(); ++g) {
        reports.push_back(GroupReport(period, groupings[g], figures, groupsOf[g]));
    }
    return reports;
}

YieldReport Yield(Store& store, const Period& period, YieldGrouping by)
{
    return Yield(store, period, std::span<const YieldGrouping>(&by, 1)).front();
}

}  // namespace qm462::results
