#include "results/pareto_query.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace qm462::results {
namespace {

enum class Direction { Low, High, None };

Direction WorstDirection(const std::string& limit)
{
    if (limit.starts_with("min-")) {
        return Direction::Low;
    }
    if (limit.starts_with("max-")) {
        return Direction::High;
    }
    return Direction::None;
}

bool Worse(Direction direction, const std::optional<double>& candidate, const std::optional<double>& current)
{
    if (!candidate) {
        return false;
    }
    if (!current) {
        return true;
    }
    return direction == Direction::Low ? *candidate < *current : *candidate > *current;
}

}  // namespace

ParetoReport Pareto(Store& store, const Period& period, ParetoRead read)
{
    ParetoReport report;
    report.period = period;
    std::vector<DbValue> params;
    const std::string runsSql =
        "SELECT COUNT(*), SUM(CASE WHEN r.outcome = 'FAIL' THEN 1 ELSE 0 END) FROM run r "
        "WHERE 1 = 1" +
        PeriodCondition(period, "r.started_ms", params);
    const auto counts = store.Db().Query(runsSql, params);
    report.runs = counts.front()[0].Int();
    report.failedRuns = counts.front()[1].OptInt().value_or(0);

    // Misses are few beside passes: the partial index limit_missed holds
    // only them, and the rows are summed here, where a limit's direction is
    // known. A short period has fewer runs still; a run of the period is
    // probed in start order, a miss of the store's at random, hence about
    // four runs to one miss. The store's misses are estimated from its runs
    // (ids are given in order) and the period's share of failed runs:
    // counting them would read a row each. CROSS JOIN holds SQLite to the
    // order chosen; PostgreSQL plans either text for itself.
    if (read == ParetoRead::Chosen) {
        const double storeRuns =
            static_cast<double>(store.Db().Query("SELECT MAX(id) FROM run", {}).front()[0].OptInt().value_or(0));
        const double runs = static_cast<double>(report.runs);
        const double failed = static_cast<double>(std::max<std::int64_t>(report.failedRuns, 1));
        read = runs * runs < 4 * storeRuns * failed ? ParetoRead::FromRuns : ParetoRead::FromMisses;
    }
    params.clear();
    const std::string sql = "SELECT l.limit_name, l.channel, r.unit_id, l.worst, l.worst_text, r.started_ms " +
                            std::string(read == ParetoRead::FromRuns
                                            ? "FROM run r CROSS JOIN limit_result l WHERE l.run = r.id AND NOT l.passed"
                                            : "FROM limit_result l JOIN run r ON r.id = l.run WHERE NOT l.passed") +
                            PeriodCondition(period, "r.started_ms", params) + " ORDER BY r.started_ms, r.run_uuid";
    std::map<std::pair<std::string, int>, MissedLimit> byLimit;
    std::map<std::pair<std::string, int>, std::set<std::string>> units;
    for (const DbRow& row : store.Db().Query(sql, params)) {
        const std::pair key{row[0].Text(), static_cast<int>(row[1].Int())};
        MissedLimit& missed = byLimit[key];
        const Direction direction = WorstDirection(key.first);
        const std::optional<double> worst = row[3].OptReal();
        const bool first = missed.misses == 0;
        if (first || (direction == Direction::None ? true : Worse(direction, worst, missed.worst))) {
            missed.worst = worst;
            missed.worstText = row[4].Text();
        }
        missed.limit = key.first;
        missed.channel = key.second;
        ++missed.misses;
        missed.lastMissed = UtcTime{std::chrono::milliseconds{row[5].Int()}};
        if (!row[2].Null()) {
            units[key].insert(row[2].Text());
        }
    }
    for (auto& [key, missed] : byLimit) {
        missed.unitIds.assign(units[key].begin(), units[key].end());
        report.limits.push_back(std::move(missed));
    }
    std::stable_sort(report.limits.begin(), report.limits.end(),
                     [](const MissedLimit& a, const MissedLimit& b) { return a.misses > b.misses; });
    return report;
}

}  // namespace qm462::results
