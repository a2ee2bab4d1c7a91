#include "results/yield_query.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace qm462::results {
namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::int64_t kHourMs = 3'600'000;

std::optional<double> Share(std::int64_t part, std::int64_t whole)
{
    return whole > 0 ? std::optional(static_cast<double>(part) / static_cast<double>(whole)) : std::nullopt;
}

enum class RunState : std::uint8_t { NotPassed, Passed, Running };

// A group's runs: the counts as they come, and each run of a unit as (unit
// number, state) in start order, of which Done counts each unit's latest
// finished one.
struct Tally {
    YieldFigures figures;
    std::vector<std::pair<std::uint32_t, RunState>> unitRuns;

    void Add(std::optional<std::uint32_t> unit, RunState state, bool first)
    {
        ++figures.runs;
        if (!unit) {
            ++figures.runsWithoutUnit;
            return;
        }
        if (first && state == RunState::Running) {
            ++figures.firstInTest;
        } else if (first) {
            ++figures.firstRuns;
            figures.firstPassed += state == RunState::Passed ? 1 : 0;
        }
        figures.retests += first ? 0 : 1;
        unitRuns.emplace_back(*unit, state);
    }
    // `counted` and `waiting` have a slot per unit number, none of which
    // holds `mark` yet: counted by a finished run, or seen running only.
    YieldFigures Done(std::vector<std::uint32_t>& counted, std::vector<std::uint32_t>& waiting, std::uint32_t mark)
    {
        for (auto run = unitRuns.rbegin(); run != unitRuns.rend(); ++run) {
            const auto [unit, state] = *run;
            if (counted[unit] == mark) {
                continue;
            }
            if (state == RunState::Running) {
                if (waiting[unit] != mark) {
                    waiting[unit] = mark;
                    ++figures.unitsInTest;
                }
                continue;
            }
            counted[unit] = mark;
            if (waiting[unit] == mark) {
                --figures.unitsInTest;  // a finished run before the one still going
            }
            ++figures.units;
            figures.finalPassed += state == RunState::Passed ? 1 : 0;
        }
        return figures;
    }
};

// Marks for Tally::Done, one per group, over all the units read.
class UnitMarks {
public:
    explicit UnitMarks(std::size_t units) : m_counted(units, 0), m_waiting(units, 0) {}
    YieldFigures Done(Tally& tally) { return tally.Done(m_counted, m_waiting, ++m_mark); }

private:
    std::vector<std::uint32_t> m_counted;
    std::vector<std::uint32_t> m_waiting;
    std::uint32_t m_mark = 0;
};

using Groups = std::map<std::pair<std::int64_t, std::string>, Tally>;  // by start (day, hour) or station

YieldReport GroupReport(const Period& period, YieldGrouping by, const YieldFigures& total, Groups& groups,
                        UnitMarks& marks)
{
    YieldReport report;
    report.period = period;
    report.by = by;
    report.total = total;
    for (auto& [key, tally] : groups) {
        YieldGroup group;
        group.figures = marks.Done(tally);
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
    // holds all it needs, and one of the units whose first run ever is in
    // the period (the runs first: a run stored in between is then in
    // neither, unless it started before its unit's first). The latest run of
    // each unit, per group and over the period, is kept here: later rows
    // replace earlier ones.
    std::vector<DbValue> params;
    const std::string inPeriod = PeriodCondition(period, "r.started_ms", params);
    const std::string sql =
        "SELECT r.started_ms, r.station, r.unit_id, CASE WHEN r.outcome = 'PASS' THEN 1 WHEN r.outcome IS NULL THEN 2 "
        "ELSE 0 END, CASE WHEN r.outcome IS NULL THEN r.run_uuid END FROM run r WHERE 1 = 1" +
        inPeriod + " ORDER BY r.started_ms, r.run_uuid";
    const std::vector<DbRow> rows = store.Db().Query(sql, params);
    // The runs without an outcome whose watch died: finished, not passed.
    // Read apart, so that the period's read stays within its index.
    std::unordered_set<std::string> abandoned;
    for (const DbRow& row : store.Db().Query("SELECT r.run_uuid FROM run r WHERE r.outcome IS NULL AND " +
                                                 AbandonedSql(store.Db().Kind(), "r") + inPeriod,
                                             params)) {
        abandoned.insert(row[0].Text());
    }
    std::vector<DbValue> unitParams;
    const std::string unitSql = "SELECT u.unit_id, u.first_started_ms FROM unit u WHERE 1 = 1" +
                                PeriodCondition(period, "u.first_started_ms", unitParams);
    const std::vector<DbRow> firstRuns = store.Db().Query(unitSql, unitParams);

    // Each unit id is hashed once per row and numbered at its first row, so
    // that the tallies (the total and one per group) key on small integers.
    // Rows come in start order: a day or hour group is most often the last row's.
    std::unordered_map<std::string, std::uint32_t> unitNumbers;
    unitNumbers.reserve(rows.size() + firstRuns.size());
    // By unit number: the start of its first run, if in the period. Rows come
    // in the order that breaks a tie of starts, so a unit's first row with
    // that start is its first run.
    std::vector<std::int64_t> firstStartOf;
    firstStartOf.reserve(firstRuns.size());
    for (const DbRow& unit : firstRuns) {
        unitNumbers.try_emplace(unit[0].Text(), static_cast<std::uint32_t>(unitNumbers.size()));
        firstStartOf.push_back(unit[1].Int());
    }
    std::vector<bool> firstSeen(firstStartOf.size(), false);
    Tally total;
    std::vector<Groups> groupsOf(groupings.size());
    std::vector<Tally*> lastGroup(groupings.size(), nullptr);
    std::vector<std::int64_t> lastStart(groupings.size(), 0);
    for (const DbRow& row : rows) {
        std::optional<std::uint32_t> unit;
        bool first = false;
        if (const auto* id = std::get_if<std::string>(&row[2].value)) {
            unit = unitNumbers.try_emplace(*id, static_cast<std::uint32_t>(unitNumbers.size())).first->second;
            if (*unit < firstStartOf.size() && !firstSeen[*unit] && firstStartOf[*unit] == row[0].Int()) {
                first = true;
                firstSeen[*unit] = true;
            }
        }
        RunState state = static_cast<RunState>(row[3].Int());
        if (state == RunState::Running && abandoned.contains(row[4].Text())) {
            state = RunState::NotPassed;
        }
        total.Add(unit, state, first);
        for (std::size_t g = 0; g < groupings.size(); ++g) {
            const YieldGrouping by = groupings[g];
            Tally* tally = nullptr;
            if (by == YieldGrouping::Station) {
                tally = &groupsOf[g][{0, row[1].Text()}];
            } else if (by != YieldGrouping::None) {
                const std::int64_t started = row[0].Int();
                const std::int64_t step = by == YieldGrouping::Day ? kDayMs : kHourMs;
                const std::int64_t start = started - ((started % step) + step) % step;  // floor, also before 1970
                if (!lastGroup[g] || lastStart[g] != start) {
                    lastGroup[g] = &groupsOf[g][{start, {}}];
                    lastStart[g] = start;
                }
                tally = lastGroup[g];
            }
            if (tally) {
                tally->Add(unit, state, first);
            }
        }
    }

    UnitMarks marks(unitNumbers.size());
    const YieldFigures figures = marks.Done(total);
    std::vector<YieldReport> reports;
    for (std::size_t g = 0; g < groupings.size(); ++g) {
        reports.push_back(GroupReport(period, groupings[g], figures, groupsOf[g], marks));
    }
    return reports;
}

YieldReport Yield(Store& store, const Period& period, YieldGrouping by)
{
    return Yield(store, period, std::span<const YieldGrouping>(&by, 1)).front();
}

}  // namespace qm462::results
