#pragma once
// Process capability of one measure on one channel, from the per-run
// channel means (as stored, exact) of the runs tested against one limit
// set: count, mean, sample standard deviation (n - 1),
// Cpl = (mean - LSL) / 3 sigma, Cpu = (USL - mean) / 3 sigma, Cpk the smaller.
// LSL and USL are the set's "min-rssi"/"max-rssi" ("min-snr"/"max-snr"),
// one value for all channels or a list of four. Runs that ended PASS or
// FAIL count; an incomplete or silent run's means do not describe the unit.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "results/measure.hpp"
#include "results/period.hpp"
#include "results/store.hpp"

namespace qm462::results {

// The limit set asked for is not in the store, or a hash prefix names more than one.
class LimitSetError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct CapabilityQuery {
    Period period;
    // A hash or a prefix; none: the set with the most PASS/FAIL runs in the
    // period (a tie: the one used last), so that one bench's odd run does not
    // take the line's view.
    std::optional<std::string> limitsHash;
};

// A limit set used in a period: its PASS/FAIL runs there, the last one's start, its limits.
struct LimitSetUse {
    std::string hash;
    std::int64_t runs = 0;
    UtcTime lastUsed{};
    std::string limits;  // the set's JSON text as stored
};

struct CapabilityPoint {
    UtcTime started{};
    std::string runId;
    std::string unitId;  // empty without one
    std::string station;
    double value = 0;
};

struct Capability {
    Measure measure = Measure::Rssi;
    int channel = 1;
    std::string limitsHash;  // empty when the period holds no runs
    std::int64_t count = 0;
    std::optional<double> mean, sigma;
    std::optional<double> lsl, usl;
    std::optional<double> cpl, cpu, cpk;
    std::string note;                     // why a figure is missing; empty when Cpk is there
    std::vector<CapabilityPoint> series;  // time order, when asked for
};

// Throws LimitSetError, DbError, std::invalid_argument for a channel out of range.
Capability CapabilityOf(Store& store, Measure measure, int channel, const CapabilityQuery& query, bool series = false);
// RSSI on channels 1-4, then SNR on 1-4: one read of the store.
std::vector<Capability> AllCapabilities(Store& store, const CapabilityQuery& query);

// The full hash the query names, or empty when the period holds no PASS or FAIL run. Throws LimitSetError.
std::string ChosenLimitSet(Store& store, const CapabilityQuery& query);
// Every limit set of the period's PASS/FAIL runs, the default first (most runs, then used last).
std::vector<LimitSetUse> LimitSetsOf(Store& store, const Period& period);

// Count, mean and sum of squared deviations of a list of values: what Cpk
// needs, and what the store keeps per day.
struct Moments {
    std::int64_t n = 0;
    long double mean = 0;
    long double m2 = 0;

    static Moments Of(const std::vector<double>& values);  // two passes: no cancellation
    // The moments of both lists together (Chan et al.'s pairwise update).
    Moments& operator+=(const Moments& other);
};

// The figures of a list of values against the limits (what the functions above return, without reading).
Capability CapabilityFigures(Measure measure, int channel, const Moments& moments, std::optional<double> lsl,
                             std::optional<double> usl);

}  // namespace qm462::results
