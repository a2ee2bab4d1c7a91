/*
 * Stores and reads the live state of each unit being tested: one live_unit row per station and
 * unit address. PutLive validates a LiveUnit, then inserts it or overwrites the existing row for
 * that place. ReadLive selects every row in station and address order and converts each with
 * UnitOf. The four channels travel as one JSON array text, written by ChannelsJson and read back
 * by ChannelsOf. A row that cannot be read becomes a unit marked unreadable instead of failing the
 * whole read.
 */
#include "results/live_state.hpp"

#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace qm462::results {
namespace {

using nlohmann::json;

void CheckNumber(const std::optional<double>& value, const char* field)
{
    // An absent value is allowed. NaN and infinities are refused because nlohmann::json writes
    // them as null, so they would not read back as numbers.
    if (value && !std::isfinite(*value)) {
        throw std::invalid_argument(std::string("live ") + field + ": not a finite number");
    }
}

json OptNumber(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

std::optional<double> NumberOf(const json& value)
{
    // null or any other non-number reads back as an absent value.
    return value.is_number() ? std::optional(value.get<double>()) : std::nullopt;
}

std::string ChannelsJson(const std::array<LiveChannel, kChannelCount>& channels)
{
    json all = json::array();
    for (const LiveChannel& c : channels) {
        all.push_back({{"freq_khz", OptNumber(c.freqKhz)},
                       {"rssi_mean", OptNumber(c.rssiMean)},
                       {"snr_mean", OptNumber(c.snrMean)},
                       {"multipath", c.multipath},
                       {"valid", c.valid},
                       {"pilot", c.pilot},
                       {"stereo", c.stereo},
                       {"missed", c.missed}});
    }
    return all.dump();
}

std::array<LiveChannel, kChannelCount> ChannelsOf(const std::string& text)
{
    std::array<LiveChannel, kChannelCount> channels;
    const json all = json::parse(text);
    // If the stored array has fewer entries, the remaining channels keep their defaults, and extra
    // entries are ignored. A missing key makes at() throw a json::exception, which UnitOf reports.
    for (std::size_t i = 0; i < channels.size() && i < all.size(); ++i) {
        const json& c = all[i];
        channels[i] = LiveChannel{NumberOf(c.at("freq_khz")),        NumberOf(c.at("rssi_mean")),
                                  NumberOf(c.at("snr_mean")),        c.at("multipath").get<std::string>(),
                                  c.at("valid").get<std::string>(),  c.at("pilot").get<std::string>(),
                                  c.at("stereo").get<std::string>(), c.at("missed").get<std::vector<std::string>>()};
    }
    return channels;
}

// The time is stored as the count of its ticks since the epoch, and TimeOf reads that count back
// as milliseconds.
DbValue Ms(UtcTime time) { return time.time_since_epoch().count(); }

DbValue OptMs(const std::optional<UtcTime>& time) { return time ? Ms(*time) : DbValue{}; }

DbValue OptText(const std::optional<std::string>& text) { return text ? DbValue{*text} : DbValue{}; }

UtcTime TimeOf(const DbField& field) { return UtcTime{std::chrono::milliseconds{field.Int()}}; }

LiveUnit UnitOf(const DbRow& row)
{
    LiveUnit unit;
    try {
        // The column indexes follow the SELECT list in ReadLive, with channels at 15, and must
        // change together with it.
        unit.station = row[0].Text();
        unit.unitAddress = row[1].Text();
        unit.runId = row[2].Text();
        unit.unitId = row[3].Null() ? std::nullopt : std::optional(row[3].Text());
        unit.firmwareLine = row[4].Null() ? std::nullopt : std::optional(row[4].Text());
        unit.limitsHash = row[5].Text();
        unit.window = static_cast<int>(row[6].Int());
        unit.timeout = std::chrono::milliseconds{row[7].Int()};
        unit.started = TimeOf(row[8]);
        unit.updated = TimeOf(row[9]);
        unit.lastReport = row[10].Null() ? std::nullopt : std::optional(TimeOf(row[10]));
        unit.reports = static_cast<int>(row[11].Int());
        unit.state = row[12].Text();
        if (!row[13].Null()) {
            // An outcome text that ParseOutcome does not know is an error, not an absent outcome.
            unit.outcome = ParseOutcome(row[13].Text());
            if (!unit.outcome) {
                throw std::invalid_argument("not an outcome: " + row[13].Text());
            }
        }
        unit.ended = row[14].Null() ? std::nullopt : std::optional(TimeOf(row[14]));
        unit.standing = row[16].Null() ? std::nullopt : std::optional(row[16].Text());
        unit.operatorName = row[17].Null() ? std::nullopt : std::optional(row[17].Text());
        if (!row[18].Null()) {
            unit.reportAge = std::chrono::milliseconds{row[18].Int()};
        }
        try {
            unit.channels = ChannelsOf(row[15].Text());
        } catch (const json::exception& error) {
            throw std::invalid_argument(std::string("channels are not as a watch writes them: ") + error.what());
        }
    } catch (const std::exception& error) {
        // Any failure keeps only the station, the address and the message. Either of the first two
        // may still be empty if reading failed on the first columns. One bad row therefore does
        // not stop ReadLive.
        LiveUnit bad;
        bad.station = unit.station;
        bad.unitAddress = unit.unitAddress;
        bad.unreadable = error.what();
        return bad;
    }
    return unit;
}

}  // namespace

void Validate(const LiveUnit& unit)
{
    CheckRunId(unit.runId);
    CheckText("station", unit.station);
    CheckText("unit address", unit.unitAddress);
    // An absent optional text is checked as the empty string.
    CheckText("unit id", unit.unitId.value_or(""));
    CheckText("firmware", unit.firmwareLine.value_or(""));
    CheckText("limits hash", unit.limitsHash);
    CheckText("live state", unit.state);
    CheckText("live standing", unit.standing.value_or(""));
    CheckText("operator", unit.operatorName.value_or(""));
    // An absent report age is allowed, but a negative one is refused.
    if (unit.reportAge && unit.reportAge->count() < 0) {
        throw std::invalid_argument("live report age: negative");
    }
    for (const LiveChannel& c : unit.channels) {
        for (const std::string* text : {&c.multipath, &c.valid, &c.pilot, &c.stereo}) {
            CheckText("live channel text", *text);
        }
        for (const std::string& limit : c.missed) {
            CheckText("live limit", limit);
        }
        CheckNumber(c.freqKhz, "frequency");
        CheckNumber(c.rssiMean, "rssi mean");
        CheckNumber(c.snrMean, "snr mean");
    }
}

void PutLive(DbConnection& db, const LiveUnit& unit)
{
    Validate(unit);
    // The order here matches $1 to $19 in the statement below. Absent optionals are bound as NULL
    // through the empty DbValue.
    const DbValue params[] = {
        unit.station,
        unit.unitAddress,
        unit.runId,
        OptText(unit.unitId),
        OptText(unit.firmwareLine),
        unit.limitsHash,
        std::int64_t{unit.window},
        std::int64_t{unit.timeout.count()},
        Ms(unit.started),
        Ms(unit.updated),
        OptMs(unit.lastReport),
        std::int64_t{unit.reports},
        unit.state,
        unit.outcome ? DbValue{std::string(OutcomeName(*unit.outcome))} : DbValue{},
        OptMs(unit.ended),
        ChannelsJson(unit.channels),
        OptText(unit.standing),
        OptText(unit.operatorName),
        unit.reportAge ? DbValue{std::int64_t{unit.reportAge->count()}} : DbValue{},
    };
    // A second unit at the same station and address replaces every column of the existing row
    // except the key, so the table holds only the latest state for each place.
    db.Execute(
        "INSERT INTO live_unit (station, unit_address, run_uuid, unit_id, firmware_line, limits_hash, "
        "window_length, timeout_ms, started_ms, updated_ms, last_report_ms, reports, state, outcome, "
        "ended_ms, channels, standing, operator, report_age_ms) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17, $18, $19) "
        "ON CONFLICT (station, unit_address) DO UPDATE SET run_uuid = excluded.run_uuid, "
        "unit_id = excluded.unit_id, firmware_line = excluded.firmware_line, "
        "limits_hash = excluded.limits_hash, window_length = excluded.window_length, "
        "timeout_ms = excluded.timeout_ms, started_ms = excluded.started_ms, "
        "updated_ms = excluded.updated_ms, last_report_ms = excluded.last_report_ms, "
        "reports = excluded.reports, state = excluded.state, outcome = excluded.outcome, "
        "ended_ms = excluded.ended_ms, channels = excluded.channels, standing = excluded.standing, "
        "operator = excluded.operator, report_age_ms = excluded.report_age_ms",
        params);
}

std::vector<LiveUnit> ReadLive(DbConnection& db)
{
    std::vector<LiveUnit> units;
    for (const DbRow& row :
         db.Query("SELECT station, unit_address, run_uuid, unit_id, firmware_line, limits_hash, window_length, "
                  "timeout_ms, started_ms, updated_ms, last_report_ms, reports, state, outcome, ended_ms, channels, "
                  "standing, operator, report_age_ms FROM live_unit ORDER BY station, unit_address")) {
        // Each row is converted on its own, so the result has one entry per stored row, including
        // unreadable ones.
        units.push_back(UnitOf(row));
    }
    return units;
}

}  // namespace qm462::results
