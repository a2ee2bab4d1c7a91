#pragma once
// The limits a unit is tested against, per channel, and the check of one
// measured value against them.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/link_replies.hpp"
#include "watch/channel_reading.hpp"

namespace qm462::watch {

// One name each, used alike by the command line, the limits file, verdicts
// and the report.
enum class Limit { MinRssi, MinSnr, MaxMultipath, RequireValid, RequirePilot, RequireStereo, Freq };
inline constexpr std::array kAllLimits = {Limit::MinRssi,      Limit::MinSnr,       Limit::MaxMultipath,
                                          Limit::RequireValid, Limit::RequirePilot, Limit::RequireStereo,
                                          Limit::Freq};
std::string_view LimitName(Limit limit);  // "min-rssi", ...

inline constexpr double kDefaultFreqTolerance = 0.05;

struct ChannelLimits {
    std::optional<double> minRssi;       // RSSI mean at least this
    std::optional<double> minSnr;        // SNR mean at least this
    std::optional<double> maxMultipath;  // MP a number at most this
    bool requireValid = false;           // VALID, PILOT, STEREO a number other than 0
    bool requirePilot = false;
    bool requireStereo = false;
    std::optional<double> freqMhz;  // FREQ within freqTolerance of this
    double freqTolerance = kDefaultFreqTolerance;

    bool operator==(const ChannelLimits&) const = default;
};

struct Limits {
    std::array<ChannelLimits, kChannelCount> channels;  // index channel number - 1

    bool Any() const;
    bool operator==(const Limits&) const = default;
};

// One limit that a channel missed, with the value that missed it.
struct Violation {
    Limit limit;
    std::wstring measured;  // as shown: a mean, an item text, a frequency
    double badness = 0;     // larger is further from the limit
};

// The checks that apply once the windows are full, on the exact means; a
// mean that is none cannot pass.
std::vector<Violation> CheckQuality(const ChannelLimits& limits, const ChannelReading& reading);
// A frequency that is not clean cannot pass: what was sent is no frequency.
std::vector<Violation> CheckFrequency(const ChannelLimits& limits, const NumberItem& kilohertz);

// "min-rssi -60", "require-pilot", "freq 98.5 +/- 0.05": what the limit asks.
std::string LimitText(Limit limit, const ChannelLimits& limits);
// Whether the channel has this limit at all.
bool HasLimit(Limit limit, const ChannelLimits& limits);

// A decimal number as the limits show it: at most 3 decimals, no trailing zeros.
std::string NumberText(double value);
// An exact mean as shown: NumberText, or "none" for a window that held a value that was not clean.
std::wstring MeanText(const std::optional<double>& mean);

}  // namespace qm462::watch
