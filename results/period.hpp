#pragma once
// The time span a figure covers: runs started at or after `since` and
// before `until`; either end open means everything stored on that side.

#include <optional>
#include <string>
#include <vector>

#include "results/db_connection.hpp"
#include "results/run_record.hpp"

namespace qm462::results {

struct Period {
    std::optional<UtcTime> since;
    std::optional<UtcTime> until;
};

// " AND <column> >= $n AND <column> < $m" for the ends that are given, the
// values appended to params (numbered after those already there).
std::string PeriodCondition(const Period& period, const std::string& column, std::vector<DbValue>& params);

}  // namespace qm462::results
