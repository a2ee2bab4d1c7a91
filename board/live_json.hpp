#pragma once
// The live rows as the board shows them: each unit with its channels, and
// whether a running unit has gone silent (quiet longer than its watch's
// time-out), judged at `now`.

#include <vector>

#include "results/live_state.hpp"
#include "results/report_json.hpp"

namespace qm462::board {

bool Silent(const results::LiveUnit& unit, results::UtcTime now);

// One unit as the board shows it; a row that could not be read is only
// {"station", "address", "unreadable": why}. Without `withAge` "endedAgoS", which
// changes by the clock alone, is left out: what tells a change.
results::Json UnitJson(const results::LiveUnit& unit, results::UtcTime now, bool withAge = true);

// {"now": ..., "units": [...]}, as /api/live answers.
results::Json LiveJson(const std::vector<results::LiveUnit>& units, results::UtcTime now);

}  // namespace qm462::board
