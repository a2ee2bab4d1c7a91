#pragma once
// Which limits the runs of a period missed, most missed first: each limit
// (by name and channel) with how often it was missed, its worst value and
// the units that missed it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "results/period.hpp"
#include "results/store.hpp"

namespace qm462::results {

struct MissedLimit {
    std::string limit;  // "min-rssi", ...
    int channel = 1;
    std::int64_t misses = 0;  // runs that missed it
    // A "min-" limit's lowest value, a "max-" limit's highest; for others
    // (a word, a frequency) the latest miss.
    std::optional<double> worst;
    std::string worstText;
    UtcTime lastMissed{};
    std::vector<std::string> unitIds;  // sorted, each once; runs without a unit id add none
};

struct ParetoReport {
    Period period;
    std::int64_t runs = 0;            // runs started in the period
    std::int64_t failedRuns = 0;      // ... with outcome FAIL
    std::vector<MissedLimit> limits;  // most misses first, then by name and channel
};

// Where the read starts: from the store's misses (few beside passes), or
// from the period's runs (fewer still in a short period). Chosen by their
// counts; the answer is the same either way.
enum class ParetoRead { Chosen, FromMisses, FromRuns };

// Throws DbError.
ParetoReport Pareto(Store& store, const Period& period, ParetoRead read = ParetoRead::Chosen);

}  // namespace qm462::results
