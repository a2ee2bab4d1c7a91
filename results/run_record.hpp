#pragma once
// What the store keeps of one run: one unit in one invocation of the watch.
// Texts are UTF-8; a unit id is in the watch's record form (bytes that are
// not UTF-8 written as \xNN), so every text here is valid UTF-8.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm462::results {

// Milliseconds since 1970 UTC: exact, and the same in both backends.
using UtcTime = std::chrono::sys_time<std::chrono::milliseconds>;

// The ranges both backends keep alike (the narrowest column of each).
inline constexpr std::int64_t kMaxReport = 2147483647;
inline constexpr int kMaxChannel = 64;
inline constexpr std::int64_t kMaxStoredWindow = 1000000;
// Exact as a double too, and a --follow run of far more than a year.
inline constexpr std::int64_t kMaxOffsetMs = (std::int64_t{1} << 53) - 1;

enum class Outcome { Pass, Fail, Incomplete, Silent, ProtocolFault, UnaskedReports };
std::string_view OutcomeName(Outcome outcome);  // "PASS", ..., "PROTOCOL_FAULT", "UNASKED_REPORTS"
// Also accepts lower case and "protocol fault" / "protocol-fault".
std::optional<Outcome> ParseOutcome(std::string_view text);

// Which samples a run keeps, decided before the first one is written.
enum class SamplePolicy { All, Failed, None };
std::string_view SamplePolicyName(SamplePolicy policy);  // "all", "failed", "none"
std::optional<SamplePolicy> ParseSamplePolicy(std::string_view text);

struct UnitIdentity {
    std::string unitId;  // record form
    std::optional<std::int64_t> firmwareCode;
    std::string firmwareLine;

    bool operator==(const UnitIdentity&) const = default;
};

struct RunStart {
    std::string runId;  // a UUID, the idempotency key of the run
    std::string station;
    std::string operatorName;
    std::string unitAddress;
    std::optional<UnitIdentity> unit;  // none until the unit answered
    std::string softwareVersion;
    int window = 0;
    nlohmann::json limits = nlohmann::json::object();
    UtcTime started{};
    SamplePolicy samples = SamplePolicy::All;
    // The watch's silence time-out: a run not heard of for longer (and a
    // margin) has lost its watch. None from older records.
    std::optional<std::int64_t> timeoutMs;

    bool operator==(const RunStart&) const = default;
};

// One channel of one quality report taken into the windows.
struct Sample {
    std::string runId;
    int report = 1;  // 1, 2, ... within the run
    int channel = 1;
    std::int64_t offsetMs = 0;   // since the run started
    std::optional<double> rssi;  // none: the unit sent no clean number
    std::optional<double> snr;
    std::string multipath, valid, pilot, stereo;  // as sent: numbers or words

    bool operator==(const Sample&) const = default;
};

struct LimitResult {
    std::string limit;  // "min-rssi", ...
    bool passed = true;
    std::optional<double> worst;  // the worst value seen, where it was a number
    std::string worstText;        // the worst value as shown (a word where not a number)

    bool operator==(const LimitResult&) const = default;
};

struct ChannelResult {
    int channel = 1;
    std::optional<double> freqKhz;                             // as read
    std::optional<double> rssiMean, rssiMeanMin, rssiMeanMax;  // exact mean at the end; min/max of the means
    std::optional<double> snrMean, snrMeanMin, snrMeanMax;
    std::optional<double> worstMultipath;
    std::string valid, pilot, stereo;  // as seen last
    std::vector<LimitResult> limits;
    std::vector<std::string> faults;  // "rssi: missing", ...

    bool operator==(const ChannelResult&) const = default;
};

struct RunEnd {
    std::string runId;
    UtcTime ended{};
    Outcome outcome = Outcome::Incomplete;
    bool interrupted = false;
    std::vector<std::string> reasons;
    std::vector<ChannelResult> channels;

    bool operator==(const RunEnd&) const = default;
};

// What one write adds: a run line, the unit, samples, the end; applied in
// that order, each only where missing.
struct RunBatch {
    std::vector<RunStart> starts;
    std::vector<std::pair<std::string, UnitIdentity>> units;  // run id, identity
    std::vector<Sample> samples;
    std::vector<RunEnd> ends;

    bool Empty() const { return starts.empty() && units.empty() && samples.empty() && ends.empty(); }
    std::size_t Size() const { return starts.size() + units.size() + samples.size() + ends.size(); }
    void Append(RunBatch&& other);
};

// Rows a write added; rows already there count nowhere.
struct WriteCounts {
    std::size_t runs = 0, units = 0, samples = 0, ends = 0;
};

// "2026-12-16T02:30:00.123Z"
std::string IsoUtc(UtcTime time);
// "2026-12-16", "2026-12-16T02:30", "2026-12-16T02:30:00", with ".123" and
// a "Z" or "+01:00"; without a zone the time is UTC.
std::optional<UtcTime> ParseIsoUtc(std::string_view text);

// Throws std::invalid_argument naming the field when a text is not valid
// UTF-8 or holds a NUL (neither backend keeps those alike).
void CheckText(std::string_view field, std::string_view text);

// Throws std::invalid_argument unless text is a UUID; the lower-case form.
std::string CheckRunId(std::string_view text);

}  // namespace qm462::results
