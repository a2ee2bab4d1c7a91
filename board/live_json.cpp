/*
 * Builds the JSON the board shows for live units. UnitJson gives a unit's fields, its channels and
 * two flags, silent and abandoned, which come from one quiet time chosen by QuietFor. That time is
 * the board's own measure when one is given, else the age the row carries, else the gap from the
 * last report, or from the start, to now. LiveJson wraps every unit together with the current
 * time.
 */
#include "live_json.hpp"

#include "results/store.hpp"

namespace qm462::board {
namespace {

using results::Json;
using results::OptJson;

Json OptTime(const std::optional<results::UtcTime>& time)
{
    return time ? Json(results::IsoUtc(*time)) : Json(nullptr);
}

Json OptText(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json ChannelsJson(const results::LiveUnit& unit)
{
    Json all = Json::array();
    for (std::size_t i = 0; i < unit.channels.size(); ++i) {
        const results::LiveChannel& c = unit.channels[i];
        // Channels are numbered from 1 by their position in the unit's list, not by a field of the
        // channel.
        all.push_back({{"channel", i + 1},
                       {"freqKhz", OptJson(c.freqKhz)},
                       {"rssiMean", OptJson(c.rssiMean)},
                       {"snrMean", OptJson(c.snrMean)},
                       {"multipath", c.multipath},
                       {"valid", c.valid},
                       {"pilot", c.pilot},
                       {"stereo", c.stereo},
                       {"missed", c.missed}});
    }
    return all;
}

}  // namespace

namespace {

// How long a running unit has been quiet, as well as the board can tell.
std::optional<std::chrono::milliseconds> QuietFor(const results::LiveUnit& unit, results::UtcTime now,
                                                  std::optional<std::chrono::milliseconds> quiet)
{
    // A unit with an outcome has ended, and an unreadable one has no timing, so neither is ever
    // silent or abandoned.
    if (unit.outcome || unit.unreadable) {
        return std::nullopt;
    }
    if (quiet) {
        return quiet;
    }
    if (unit.reportAge) {
        return unit.reportAge;  // as written; the board has not timed it
    }
    // Without any report the start time is used: started 08:00:00, nothing reported, and now
    // 08:00:07.5 gives 7500 ms.
    return std::chrono::floor<std::chrono::milliseconds>(now - unit.lastReport.value_or(unit.started));
}

}  // namespace

bool Silent(const results::LiveUnit& unit, results::UtcTime now, std::optional<std::chrono::milliseconds> quiet)
{
    const auto quietFor = QuietFor(unit, now, quiet);
    // The comparison is strict: with a 5000 ms time-out, 5000 ms of quiet is not yet silent, and
    // 5001 ms is.
    return quietFor && *quietFor > unit.timeout;
}

bool Abandoned(const results::LiveUnit& unit, results::UtcTime now, std::optional<std::chrono::milliseconds> quiet)
{
    // A watch that lives ends a unit's run once the unit is quiet past its
    // time-out: a row still running long after that has lost its watch, as
    // its run reads ABANDONED in the store by the same rule.
    const auto quietFor = QuietFor(unit, now, quiet);
    // The same quiet time as for Silent, measured against the time-out plus kAbandonedAfter.
    return quietFor && *quietFor > unit.timeout + results::kAbandonedAfter;
}

Json UnitJson(const results::LiveUnit& unit, results::UtcTime now, std::optional<std::chrono::milliseconds> quiet,
              bool withAge)
{
    // An unreadable row returns early, so it has no channels and no silent or abandoned flags.
    if (unit.unreadable) {
        return {{"station", unit.station}, {"address", unit.unitAddress}, {"unreadable", *unit.unreadable}};
    }
    // "fill" caps the report count at the window, so 12 reports in a window of 10 show a fill of
    // 10.
    Json json{{"station", unit.station},
              {"address", unit.unitAddress},
              {"runId", unit.runId},
              {"unitId", OptText(unit.unitId)},
              {"firmware", OptText(unit.firmwareLine)},
              {"limitsHash", unit.limitsHash},
              {"window", unit.window},
              {"reports", unit.reports},
              {"fill", std::min(unit.reports, unit.window)},
              {"timeoutMs", unit.timeout.count()},
              {"started", results::IsoUtc(unit.started)},
              {"updated", results::IsoUtc(unit.updated)},
              {"lastReport", OptTime(unit.lastReport)},
              {"state", unit.state},
              {"standing", OptText(unit.standing)},
              {"operator", OptText(unit.operatorName)},
              {"outcome", unit.outcome ? Json(results::OutcomeName(*unit.outcome)) : Json(nullptr)},
              {"ended", OptTime(unit.ended)},
              {"silent", Silent(unit, now, quiet)},
              {"abandoned", Abandoned(unit, now, quiet)}};
    // The age appears only when asked for and the unit has ended; duration_cast truncates, so 90.9
    // s reads 90.
    if (withAge && unit.ended) {
        json["endedAgoS"] = std::chrono::duration_cast<std::chrono::seconds>(now - *unit.ended).count();
    }
    json["channels"] = ChannelsJson(unit);
    return json;
}

Json LiveJson(const std::vector<results::LiveUnit>& units, results::UtcTime now, const QuietTimes& quiet)
{
    Json all = Json::array();
    for (std::size_t i = 0; i < units.size(); ++i) {
        // A quiet list shorter than the units leaves the remaining units with no board-measured
        // time, and an empty list leaves every unit without one.
        all.push_back(UnitJson(units[i], now, i < quiet.size() ? quiet[i] : std::nullopt));
    }
    return {{"now", results::IsoUtc(now)}, {"units", std::move(all)}};
}

}  // namespace qm462::board
