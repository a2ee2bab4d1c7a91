#pragma once
// The figures and runs as JSON, one form for every program that shows them
// (qm462-results --json, the line's board).

#include <nlohmann/json.hpp>

#include <vector>

#include "results/capability_query.hpp"
#include "results/pareto_query.hpp"
#include "results/record_json.hpp"
#include "results/store.hpp"
#include "results/yield_query.hpp"

namespace qm462::results {

Json PeriodJson(const Period& period);
Json YieldFiguresJson(const YieldFigures& figures);
// since, until, by, total and the groups.
Json YieldJson(const YieldReport& report);
Json ParetoJson(const ParetoReport& report);
// With "series" when asked for.
Json CapabilityJson(const Capability& capability, bool series);
Json RunJson(const StoredRun& run);
// The limits a run's channels missed, with their worst values.
Json MissedLimitsJson(const std::vector<ChannelResult>& channels);

}  // namespace qm462::results
