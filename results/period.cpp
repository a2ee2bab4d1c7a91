/*
 * Turns a period's given ends into SQL conditions on one column, each end bound as a numbered
 * parameter.
 */
#include "results/period.hpp"

namespace qm462::results {

std::string PeriodCondition(const Period& period, const std::string& column, std::vector<DbValue>& params)
{
    std::string sql;
    const auto add = [&](const char* op, UtcTime time) {
        params.emplace_back(std::int64_t{time.time_since_epoch().count()});
        // With two parameters already there and both ends given, this yields " AND col >= $3 AND
        // col < $4".
        sql += " AND " + column + " " + op + " $" + std::to_string(params.size());
    };
    if (period.since) {
        add(">=", *period.since);
    }
    if (period.until) {
        add("<", *period.until);
    }
    return sql;
}

}  // namespace qm462::results
