#pragma once
// A typical run for the store benches: 10 reports x 4 channels of samples,
// four channel results with two limits each, one limit set shared by all.

#include <random>
#include <string>

#include "results/run_record.hpp"

namespace qm462::bench {

std::string RandomUuid(std::mt19937_64& random);

// Run n of a line: 15 s after run n - 1, every 33rd a FAIL.
results::RunBatch TypicalRun(std::mt19937_64& random, int n);

}  // namespace qm462::bench
