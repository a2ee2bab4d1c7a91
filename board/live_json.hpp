#pragma once
// The live rows as the board shows them: each unit with its channels, and
// whether a running unit has gone silent (quiet longer than its watch's
// time-out). `quiet` is how long it is quiet as the board judges it on
// monotonic clocks (row_clock.hpp); only rows of older watches, which do not
// say, are judged by comparing the watch's report time with `now`.

#include <chrono>
#include <optional>
#include <vector>

#include "results/live_state.hpp"
#include "results/report_json.hpp"
#include "row_clock.hpp"

namespace qm462::board {

bool Silent(const results::LiveUnit& unit, results::UtcTime now, std::optional<std::chrono::milliseconds> quiet);
// Quiet past its time-out and kAbandonedAfter more: its watch is gone.
bool Abandoned(const results::LiveUnit& unit, results::UtcTime now, std::optional<std::chrono::milliseconds> quiet);

// One unit as the board shows it; a row that could not be read is only
// {"station", "address", "unreadable": why}. Without `withAge` "endedAgoS", which
// changes by the clock alone, is left out: what tells a change.
results::Json UnitJson(const results::LiveUnit& unit, results::UtcTime now,
                       std::optional<std::chrono::milliseconds> quiet, bool withAge = true);

// {"now": ..., "units": [...]}, as /api/live answers; `quiet` one per unit
// or empty (none known).
results::Json LiveJson(const std::vector<results::LiveUnit>& units, results::UtcTime now, const QuietTimes& quiet = {});

}  // namespace qm462::board
