#pragma once
// What changed in the live rows since the last read: the units whose rows
// differ (a new run, a report, a verdict, gone silent) and those no longer
// there. Events carry only those, so that a change of one unit costs the
// streams one unit's text rather than the whole line's.

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "results/live_state.hpp"
#include "row_clock.hpp"

namespace qm462::board {

struct LiveUpdate {
    std::string state;   // the whole: {"now", "units"}, as /api/live answers but for "endedAgoS"
    std::string change;  // {"now", "units": [changed], "gone": [{"station", "address"}]}
    bool whole = false;  // the first read: what was shown before is unknown
};

class LiveChanges {
public:
    // None when nothing but the clock moved; the first read is always one,
    // and `whole`.
    // `quiet`: one per unit or empty (live_json.hpp).
    std::optional<LiveUpdate> Next(const std::vector<results::LiveUnit>& units, results::UtcTime now,
                                   const QuietTimes& quiet = {});

private:
    using Key = std::pair<std::string, std::string>;  // station, unit address
    std::map<Key, std::string> m_shown;               // each unit's text without the clock's parts
    bool m_first = true;
};

}  // namespace qm462::board
