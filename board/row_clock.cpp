#include "row_clock.hpp"

#include <algorithm>

namespace qm462::board {

QuietTimes RowClock::Quiet(const std::vector<results::LiveUnit>& units, SteadyClock::time_point readAt,
                           SteadyClock::time_point now)
{
    QuietTimes quiet;
    quiet.reserve(units.size());
    const std::lock_guard lock(m_mutex);
    for (const results::LiveUnit& unit : units) {
        Key key{unit.station, unit.unitAddress};
        auto seen = m_seen.find(key);
        // Changed when the read began: the row may have been there a little
        // earlier, so a unit is never judged quiet for longer than it was.
        if (seen == m_seen.end()) {
            seen = m_seen.emplace(std::move(key), Seen{unit, readAt, readAt}).first;
        } else if (seen->second.row == unit) {
            seen->second.readAt = std::max(seen->second.readAt, readAt);
        } else if (readAt >= seen->second.readAt) {
            seen->second = Seen{unit, readAt, readAt};
        }
        if (unit.outcome || unit.unreadable || !unit.reportAge) {
            quiet.emplace_back();
            continue;
        }
        quiet.emplace_back(*unit.reportAge + std::chrono::floor<std::chrono::milliseconds>(now - seen->second.changed));
    }
    return quiet;
}

std::optional<SteadyClock::time_point> NextSilence(const std::vector<results::LiveUnit>& units, const QuietTimes& quiet,
                                                   SteadyClock::time_point now)
{
    std::optional<SteadyClock::time_point> next;
    for (std::size_t i = 0; i < units.size() && i < quiet.size(); ++i) {
        if (!quiet[i] || *quiet[i] > units[i].timeout) {
            continue;
        }
        // Silent once quiet for longer than the time-out: a millisecond past it.
        const SteadyClock::time_point due = now + (units[i].timeout - *quiet[i]) + std::chrono::milliseconds{1};
        next = next ? std::min(*next, due) : due;
    }
    return next;
}

}  // namespace qm462::board
