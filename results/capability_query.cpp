/*
 * Computes process-capability figures for the RSSI or SNR per-run channel means of PASS/FAIL runs
 * tested against one limit set. ChosenLimitSet resolves the set, either from a hash prefix or as
 * the period's most-used set, and every query below uses that hash. CapabilityOf reads one
 * channel's means run by run. AllCapabilities reads whole UTC days from the capability_day summary
 * and the partial days at the ends run by run, then merges all of them through Moments' pairwise
 * update. The figures themselves come from CapabilityFigures, using limits parsed from the set's
 * stored JSON.
 */
#include "results/capability_query.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cmath>

#include <nlohmann/json.hpp>

#include "codec/protocol.hpp"

namespace qm462::results {
namespace {

// Any measure other than Rssi reads the SNR column.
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
    // Channels are 1-based, so channel 3 reads element 2. A list shorter than the channel, or a
    // non-number entry, gives no limit for that side.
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
    // The first column of the first row holds the JSON text. Text that does not parse makes
    // nlohmann throw.
    return nlohmann::json::parse(rows.front().front().Text());
}

Capability FiguresFor(Measure measure, int channel, const Moments& moments, const nlohmann::json& limits)
{
    const std::string name(MeasureName(measure));
    return CapabilityFigures(measure, channel, moments, ChannelLimit(limits, "min-" + name, channel),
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
    // The hash becomes $1 only if params arrives empty, which every caller ensures;
    // PeriodCondition's parameters follow it.
    params.emplace_back(hash);
    return " FROM run r JOIN channel_result c ON c.run = r.id WHERE r.limits_hash = $1 "
           "AND r.outcome IN ('PASS', 'FAIL')" +
           PeriodCondition(period, "r.started_ms", params);
}

// The sets of the period's PASS/FAIL runs, most runs first, a tie to the one used last.
std::vector<LimitSetUse> SetsInPeriod(Store& store, const Period& period, bool withLimits)
{
    std::vector<DbValue> params;
    // Ties on run count go to the latest start, then to the hash, so the order is deterministic
    // and front() is the default set.
    const std::string sql =
        "SELECT r.limits_hash, COUNT(*), MAX(r.started_ms) FROM run r WHERE r.outcome IN ('PASS', 'FAIL')" +
        PeriodCondition(period, "r.started_ms", params) +
        " GROUP BY r.limits_hash ORDER BY COUNT(*) DESC, MAX(r.started_ms) DESC, r.limits_hash";
    std::vector<LimitSetUse> sets;
    for (const DbRow& row : store.Db().Query(sql, params)) {
        sets.push_back({row[0].Text(), row[1].Int(), UtcTime{std::chrono::milliseconds{row[2].Int()}}, {}});
    }
    if (withLimits) {
        for (LimitSetUse& set : sets) {
            const DbValue param{set.hash};
            const auto rows = store.Db().Query("SELECT limits FROM limit_set WHERE hash = $1", {&param, 1});
            // A set missing from limit_set gets empty text here rather than an error.
            set.limits = rows.empty() ? std::string{} : rows.front().front().Text();
        }
    }
    return sets;
}

// A period as the whole UTC days in it, which the store's per-day summary
// answers, and the parts of days at its ends, read run by run.
struct DaySplit {
    std::optional<Period> days;  // none when the period holds no whole day
    std::vector<Period> parts;
};

DaySplit SplitIntoDays(const Period& period)
{
    using std::chrono::days;
    // ceil rounds since up to the next midnight (unchanged if already midnight) and floor rounds
    // until down. For since day 1 06:00 and until day 4 12:00, days spans day 2 00:00 to day 4
    // 00:00, and the parts are day 1 06:00 to day 2 00:00 and day 4 00:00 to 12:00.
    const std::optional<UtcTime> first =
        period.since ? std::optional<UtcTime>(std::chrono::ceil<days>(*period.since)) : std::nullopt;
    const std::optional<UtcTime> end =
        period.until ? std::optional<UtcTime>(std::chrono::floor<days>(*period.until)) : std::nullopt;
    // A period inside one day, such as 06:00 to 18:00, gives a first midnight after the end
    // midnight, so the whole period is read run by run.
    if (first && end && *first >= *end) {
        return {std::nullopt, {period}};
    }
    DaySplit split{Period{first, end}, {}};
    // An open start (no since) has no leading part, and the day range stays open on that side.
    if (period.since && *period.since < *first) {
        split.parts.push_back({period.since, first});
    }
    if (period.until && *end < *period.until) {
        split.parts.push_back({end, period.until});
    }
    return split;
}

}  // namespace

Moments Moments::Of(const std::vector<double>& values)
{
    Moments m;
    m.n = static_cast<std::int64_t>(values.size());
    if (values.empty()) {
        return m;
    }
    // The first pass finds the mean and the second sums squared deviations from it. For 1, 2, 3
    // this gives mean 2 and m2 2.
    for (const double v : values) {
        m.mean += v;
    }
    m.mean /= static_cast<long double>(m.n);
    for (const double v : values) {
        m.m2 += (v - m.mean) * (v - m.mean);
    }
    return m;
}

Moments& Moments::operator+=(const Moments& other)
{
    if (other.n == 0) {
        return *this;
    }
    if (n == 0) {
        return *this = other;
    }
    // Example: {2, 1.5, 0.5} (values 1, 2) plus {1, 3, 0} (value 3) gives delta 1.5, mean 1.5 +
    // 1.5/3 = 2, and m2 0.5 + 2.25*2*1/3 = 2, the same as Of(1, 2, 3).
    const long double total = static_cast<long double>(n + other.n);
    const long double delta = other.mean - mean;
    mean += delta * static_cast<long double>(other.n) / total;
    m2 += other.m2 + delta * delta * static_cast<long double>(n) * static_cast<long double>(other.n) / total;
    n += other.n;
    return *this;
}

Capability CapabilityFigures(Measure measure, int channel, const Moments& moments, std::optional<double> lsl,
                             std::optional<double> usl)
{
    Capability c;
    c.measure = measure;
    c.channel = channel;
    c.count = moments.n;
    c.lsl = lsl;
    c.usl = usl;
    const std::string what = "channel " + std::to_string(channel) + " " + std::string(MeasureName(measure));
    if (moments.n == 0) {
        c.note = "no run has a " + what + " mean";
        return c;
    }
    const long double mean = moments.mean;
    c.mean = static_cast<double>(mean);
    if (moments.n < 2) {
        c.note = "Cpk needs at least two runs; one run has a " + what + " mean";
        return c;
    }
    // Sample deviation over n - 1, with a negative m2 clamped to zero before the root. For m2 2
    // and n 3 this gives sigma 1.
    const long double sigma = std::sqrt(std::max<long double>(moments.m2, 0) / static_cast<long double>(moments.n - 1));
    c.sigma = static_cast<double>(sigma);
    if (!lsl && !usl) {
        c.note = "the limit set has no min-" + std::string(MeasureName(measure)) + " or max-" +
                 std::string(MeasureName(measure)) + " for channel " + std::to_string(channel);
        return c;
    }
    if (sigma == 0) {
        // Every run measured the same: a spread of zero says nothing about capability.
        c.note =
            "all " + std::to_string(moments.n) + " runs have the same " + what + " mean (sigma 0): Cpk is not defined";
        return c;
    }
    if (lsl) {
        // With mean 2, sigma 1, LSL -1 and USL 8: Cpl = 3/3 = 1, Cpu = 6/3 = 2, and Cpk = 1.
        c.cpl = static_cast<double>((mean - *lsl) / (3 * sigma));
    }
    if (usl) {
        c.cpu = static_cast<double>((*usl - mean) / (3 * sigma));
    }
    // With only one limit present, Cpk is that side's figure.
    c.cpk = c.cpl && c.cpu ? std::min(*c.cpl, *c.cpu) : (c.cpl ? c.cpl : c.cpu);
    return c;
}

std::string ChosenLimitSet(Store& store, const CapabilityQuery& query)
{
    if (query.limitsHash) {
        // The prefix is lowercased so the match ignores the case it was typed in.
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
    // When no hash is given, the set is the first of SetsInPeriod, or empty when the period has no
    // PASS/FAIL run.
    const std::vector<LimitSetUse> sets = SetsInPeriod(store, query.period, false);
    return sets.empty() ? std::string{} : sets.front().hash;
}

std::vector<LimitSetUse> LimitSetsOf(Store& store, const Period& period) { return SetsInPeriod(store, period, true); }

Capability CapabilityOf(Store& store, Measure measure, int channel, const CapabilityQuery& query, bool series)
{
    CheckChannel(channel);
    const std::string hash = ChosenLimitSet(store, query);
    // An empty hash returns figures with every value unset, and this note replaces the one that
    // CapabilityFigures wrote.
    if (hash.empty()) {
        Capability none = CapabilityFigures(measure, channel, Moments{}, std::nullopt, std::nullopt);
        none.note = "no runs in the period";
        return none;
    }
    std::vector<DbValue> params;
    const std::string from = RunsOfSet(hash, query.period, params);
    // The channel's placeholder number is the count of parameters after RunsOfSet and
    // PeriodCondition added theirs.
    params.emplace_back(std::int64_t{channel});
    const std::string where =
        " AND c.channel = $" + std::to_string(params.size()) + " AND " + MeanColumn(measure) + " IS NOT NULL";
    std::vector<double> values;
    std::vector<CapabilityPoint> points;
    if (series) {
        // The series is sorted by start time, then by run uuid for equal starts. The order does
        // not change the Moments.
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
    // The limit set is read after the values. It throws LimitSetError if the chosen hash has no
    // limit_set row.
    Capability c = FiguresFor(measure, channel, Moments::Of(values), LimitSet(store, hash));
    c.limitsHash = hash;
    c.series = std::move(points);
    return c;
}

std::vector<Capability> AllCapabilities(Store& store, const CapabilityQuery& query)
{
    const std::string hash = ChosenLimitSet(store, query);
    // Indexed [0 RSSI, 1 SNR][channel - 1]. Value-initialisation starts every cell at n = 0.
    std::array<std::array<Moments, kChannelCount>, 2> moments{};  // [measure][channel - 1]
    const auto add = [&](std::int64_t channel, int measure, const Moments& m) {
        // Channel numbers outside 1 to kChannelCount from the store are silently dropped.
        if (channel >= 1 && channel <= kChannelCount) {
            moments[measure][channel - 1] += m;
        }
    };
    nlohmann::json limits = nlohmann::json::object();
    if (!hash.empty()) {
        // Only the partial days at the ends are read run by run. The whole days come from
        // capability_day below.
        const DaySplit split = SplitIntoDays(query.period);
        for (const Period& part : split.parts) {
            std::array<std::array<std::vector<double>, kChannelCount>, 2> values;
            std::vector<DbValue> params;
            const std::string sql = "SELECT c.channel, c.rssi_mean, c.snr_mean" + RunsOfSet(hash, part, params);
            for (const DbRow& row : store.Db().Query(sql, params)) {
                const std::int64_t channel = row[0].Int();
                // m 0 reads rssi_mean in column 1 and m 1 reads snr_mean in column 2, skipping
                // nulls.
                for (const int m : {0, 1}) {
                    if (!row[1 + m].Null() && channel >= 1 && channel <= kChannelCount) {
                        values[m][channel - 1].push_back(row[1 + m].Real());
                    }
                }
            }
            // Each part's values become two-pass moments and are merged with +=, which equals
            // computing over all the values at once.
            for (const int m : {0, 1}) {
                for (int channel = 1; channel <= kChannelCount; ++channel) {
                    add(channel, m, Moments::Of(values[m][channel - 1]));
                }
            }
        }
        if (split.days) {
            // The hash is $1 here, and the day range's parameters follow it on day_ms.
            std::vector<DbValue> params{DbValue{hash}};
            const std::string sql = "SELECT measure, channel, n, mean, m2 FROM capability_day WHERE limits_hash = $1" +
                                    PeriodCondition(*split.days, "day_ms", params);
            for (const DbRow& row : store.Db().Query(sql, params)) {
                // The text "rssi" maps to 0 and any other measure text to SNR. The stored n, mean
                // and m2 merge like the run-by-run parts.
                add(row[1].Int(), row[0].Text() == "rssi" ? 0 : 1, Moments{row[2].Int(), row[3].Real(), row[4].Real()});
            }
        }
        // With no hash, limits stays an empty object, so every figure has no limits and the note
        // is overwritten below.
        limits = LimitSet(store, hash);
    }
    std::vector<Capability> all;
    for (const Measure measure : {Measure::Rssi, Measure::Snr}) {
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            Capability c = FiguresFor(measure, channel, moments[measure == Measure::Rssi ? 0 : 1][channel - 1], limits);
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
