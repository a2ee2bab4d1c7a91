#pragma once
// When the board saw each live row change, on its own monotonic clock. A
// row says how long its unit had been quiet when its watch wrote it, on the
// watch's monotonic clock; adding the time since the row changed gives how
// long the unit is quiet now without comparing two machines' clocks. Rows
// count as changed when first seen (when the board starts). Shared by the
// threads that read the rows.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "results/live_unit.hpp"

namespace qm462::board {

using SteadyClock = std::chrono::steady_clock;

// How long each row's unit has been quiet as the board judges it now; none
// for rows that say nothing of it (older watches), ended or unreadable rows.
using QuietTimes = std::vector<std::optional<std::chrono::milliseconds>>;

class RowClock {
public:
    // Notes the rows of a read begun at `readAt` and says how long each unit
    // is quiet at `now`. A row that differs from one noted by a read begun
    // later is an older state (two threads read): it changes nothing.
    QuietTimes Quiet(const std::vector<results::LiveUnit>& units, SteadyClock::time_point readAt,
                     SteadyClock::time_point now);
    QuietTimes Quiet(const std::vector<results::LiveUnit>& units, SteadyClock::time_point now)
    {
        return Quiet(units, now, now);
    }

private:
    using Key = std::pair<std::string, std::string>;  // station, unit address
    struct Seen {
        results::LiveUnit row;
        SteadyClock::time_point changed;
        SteadyClock::time_point readAt;  // of the latest read that held it
    };
    std::mutex m_mutex;
    std::map<Key, Seen> m_seen;
};

// The earliest time at which a unit of `units` not yet silent goes silent,
// on the board's clock; none when no running unit is due.
std::optional<SteadyClock::time_point> NextSilence(const std::vector<results::LiveUnit>& units, const QuietTimes& quiet,
                                                   SteadyClock::time_point now);

}  // namespace qm462::board
