#pragma once

#include "sim/options.hpp"

namespace qm462::sim {

// Binds the unit's address and answers until stopped; the process exit code.
int RunUnit(const SimOptions& options);

}  // namespace qm462::sim
