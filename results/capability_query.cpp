#include "results/capability_query.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <nlohmann/json.hpp>

#include "codec/protocol.hpp"

namespace qm462::results {
namespace {

const char* MeanColumn(Measure measure) { return measure == Measure::Rssi ? "c.rssi_mean" : "c.snr_mean"; }

// A limit of the set for one channel: one number for all, or one of a list of four (null: none).
std::optional<double> ChannelLimit(const nlohmann::json& limits, const std::string& key, int channel)
{
    const auto found = limits.find(key);
    if (found == limits.end()) {
        return std::nullopt;
    }
    if (found->is_number()) {
        return found->get<double>();
    }
    if (found->is_array() && static_cast<int>(found->size()) >= channel && (*found)[channel - 1].is_number()) {
        return (*found)[channel - 1].get<double>();
    }
    return std::nullopt;
}

nlohmann::json LimitSet(Store& store, const std::string& hash)
{
    const DbValue param{hash};
    const auto rows = store.Db().Query("SELECT limits FROM limit_set WHERE hash = $1", {&param, 1});
    if (rows.empty()) {
        throw LimitSetError("limit set " + hash + " is not in the store");
    }
    return nlohmann::json::parse(rows.front().front().Text());
}

Capability FiguresFor(Measure measure, int channel, const std::vector<double>& values, const nlohmann::json& limits)
{
    const std::string name(MeasureName(measure));
    return CapabilityFigures(measure, channel, values, ChannelLimit(limits, "min-" + name, channel),
                             ChannelLimit(limits, "max-" + name, channel));
}

void CheckChannel(int channel)
{
    if (channel < 1 || channel > kChannelCount) {
        throw std::invalid_argument("channel " + std::to_string(channel) + " is not 1 to " +
                                    std::to_string(kChannelCount));
    }
}

// The runs the figures come from: one limit set, a PASS or FAIL, the period.
std::string RunsOfSet(const std::string& hash, const Period& period, std::vector<DbValue>& params)
{
    params.emplace_back(hash);
    return " FROM run r JOIN channel_result c ON c.run = r.id WHERE r.limits_hash = $1 "
           "AND r.outcome IN ('PASS', 'FAIL')" +
           PeriodCondition(period, "r.started_ms", params);
}

}  // namespace

std::string_view MeasureName(Measure measure) { return measure == Measure::Rssi ? "rssi" : "snr"; }

std::optional<Measure> ParseMeasure(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "rssi") {
        return Measure::Rssi;
    }
    if (lower == "snr") {
        return Measure::Snr;
    }
    return std::nullopt;
}

Capability CapabilityFigures(Measure measure, int channel, const std::vector<double>& values, std::optional<double> lsl,
                             std::optional<double> usl)
{
    Capability c;
    c.measure = measure;
    c.channel = channel;
    c.count = static_cast<std::int64_t>(values.size());
    c.lsl = lsl;
    c.usl = usl;
    const std::string what = "channel " + std::to_string(channel) + " " + std::string(MeasureName(measure));
    if (values.empty()) {
        c.note = "no run has a " + what + " mean";
        return c;
    }
    // Two passes, in long double: no cancellation between a large mean and a small spread.
    long double sum = 0;
    for (const double v : values) {
        sum += v;
    }
    const long double mean = sum / static_cast<long double>(values.size());
    c.mean = static_cast<double>(mean);
    if (values.size() < 2) {
        c.note = "Cpk needs at least two runs; one run has a " + what + " mean";
        return c;
    }
    long double squares = 0;
    for (const double v : values) {
        squares += (v - mean) * (v - mean);
    }
    const long double sigma = std::sqrt(squares / static_cast<long double>(values.size() - 1));
    c.sigma = static_cast<double>(sigma);
    if (!lsl && !usl) {
        c.note = "the limit set has no min-" + std::string(MeasureName(measure)) + " or max-" +
                 std::string(MeasureName(measure)) + " for channel " + std::to_string(channel);
        return c;
    }
    if (sigma == 0) {
        // Every run measured the same: a spread of zero says nothing about capability.
        c.note = "all " + std::to_string(values.size()) + " runs have the same " + what +
                 " mean (sigma 0): Cpk is not defined";
        return c;
    }
    if (lsl) {
        c.cpl = static_cast<double>((mean - *lsl) / (3 * sigma));
    }
    if (usl) {
        c.cpu = static_cast<double>((*usl - mean) / (3 * sigma));
    }
    c.cpk = c.cpl && c.cpu ? std::min(*c.cpl, *c.cpu) : (c.cpl ? c.cpl : c.cpu);
    return c;
}

std::string ChosenLimitSet(Store& store, const CapabilityQuery& query)
{
    if (query.limitsHash) {
        std::string prefix = *query.limitsHash;
        for (char& c : prefix) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // A range, not LIKE: the prefix is a parameter and the primary key serves it.
        const std::array params = {DbValue{prefix}, DbValue{prefix + "g"}};
        const auto rows =
            store.Db().Query("SELECT hash FROM limit_set WHERE hash >= $1 AND hash < $2 ORDER BY hash LIMIT 2", params);
        if (rows.empty()) {
            throw LimitSetError("no limit set in the store has a hash starting " + prefix);
        }
        if (rows.size() > 1) {
            throw LimitSetError("more than one limit set has a hash starting " + prefix + ": give more of it");
        }
        return rows.front().front().Text();
    }
    std::vector<DbValue> params;
    const std::string sql = "SELECT r.limits_hash FROM run r WHERE 1 = 1" +
                            PeriodCondition(query.period, "r.started_ms", params) +
                            " ORDER BY r.started_ms DESC, r.run_uuid DESC LIMIT 1";
    const auto rows = store.Db().Query(sql, params);
    return rows.empty() ? std::string{} : rows.front().front().Text();
}

Capability CapabilityOf(Store& store, Measure measure, int channel, const CapabilityQuery& query, bool series)
{
    CheckChannel(channel);
    const std::string hash = ChosenLimitSet(store, query);
    if (hash.empty()) {
        Capability none = CapabilityFigures(measure, channel, {}, std::nullopt, std::nullopt);
        none.note = "no runs in the period";
        return none;
    }
    std::vector<DbValue> params;
    const std::string from = RunsOfSet(hash, query.period, params);
    params.emplace_back(std::int64_t{channel});
    const std::string where =
        " AND c.channel = $" + std::to_string(params.size()) + " AND " + MeanColumn(measure) + " IS NOT NULL";
    std::vector<double> values;
    std::vector<CapabilityPoint> points;
    if (series) {
        for (const DbRow& row :
             store.Db().Query(std::string("SELECT r.started_ms, r.run_uuid, r.unit_id, r.station, ") +
                                  MeanColumn(measure) + from + where + " ORDER BY r.started_ms, r.run_uuid",
                              params)) {
            points.push_back({UtcTime{std::chrono::milliseconds{row[0].Int()}}, row[1].Text(),
                              row[2].Null() ? std::string{} : row[2].Text(), row[3].Text(), row[4].Real()});
            values.push_back(points.back().value);
        }
    } else {
        for (const DbRow& row : store.Db().Query(std::string("SELECT ") + MeanColumn(measure) + from + where, params)) {
            values.push_back(row[0].Real());
        }
    }
    Capability c = FiguresFor(measure, channel, values, LimitSet(store, hash));
    c.limitsHash = hash;
    c.series = std::move(points);
    return c;
}

std::vector<Capability> AllCapabilities(Store& store, const CapabilityQuery& query)
{
    const std::string hash = ChosenLimitSet(store, query);
    std::array<std::array<std::vector<double>, kChannelCount>, 2> values;  // [measure][channel - 1]
    nlohmann::json limits = nlohmann::json::object();
    if (!hash.empty()) {
        std::vector<DbValue> params;
        const std::string sql = "SELECT c.channel, c.rssi_mean, c.snr_mean" + RunsOfSet(hash, query.period, params);
        for (const DbRow& row : store.Db().Query(sql, params)) {
            const std::int64_t channel = row[0].Int();
            if (channel < 1 || channel > kChannelCount) {
                continue;
            }
            for (const int m : {0, 1}) {
                if (!row[1 + m].Null()) {
                    values[m][channel - 1].push_back(row[1 + m].Real());
                }
            }
        }
        limits = LimitSet(store, hash);
    }
    std::vector<Capability> all;
    for (const Measure measure : {Measure::Rssi, Measure::Snr}) {
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            Capability c = FiguresFor(measure, channel, values[measure == Measure::Rssi ? 0 : 1][channel - 1], limits);
            c.limitsHash = hash;
            if (hash.empty()) {
                c.note = "no runs in the period";
            }
            all.push_back(std::move(c));
        }
    }
    return all;
}

}  // namespace qm462::results
