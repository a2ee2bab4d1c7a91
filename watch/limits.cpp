/*
 * Checks one channel's measured values against its limits, and formats limits and numbers as text.
 * Item texts are judged through StrictNumber, so only a whole, finite decimal can pass. A value
 * that cannot be judged gets the badness kNotANumber in place of a distance. CheckQuality collects
 * the mean, multipath and flag misses, and CheckFrequency compares the reported kilohertz with the
 * megahertz limit.
 */
#include "watch/limits.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "codec/value_text.hpp"

namespace qm462::watch {
namespace {

// The whole item, blanks around it aside, as a decimal number; a word, an
// empty item or a number with trailing text is none, so it cannot pass.
std::optional<double> StrictNumber(std::wstring_view text)
{
    // Only spaces and tabs are trimmed; any other blank stays and then fails the printable check.
    while (!text.empty() && (text.front() == L' ' || text.front() == L'\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == L' ' || text.back() == L'\t')) {
        text.remove_suffix(1);
    }
    std::string narrow;
    for (const wchar_t c : text) {
        // Any character outside printable ASCII makes the item no number, which also keeps the
        // narrowing cast exact.
        if (c < 0x20 || c > 0x7E) {
            return std::nullopt;
        }
        narrow += static_cast<char>(c);
    }
    // A leading plus is dropped because from_chars accepts none: "+5" reads as 5, while "++5"
    // still fails.
    if (!narrow.empty() && narrow.front() == '+') {
        narrow.erase(0, 1);
    }
    double value = 0;
    const auto [end, error] = std::from_chars(narrow.data(), narrow.data() + narrow.size(), value);
    // An empty item, trailing text, an out-of-range value, or a value such as "inf" or "nan"
    // (which from_chars parses) gives no number: "12abc" stops early, and "inf" parses but is not
    // finite.
    if (narrow.empty() || error != std::errc{} || end != narrow.data() + narrow.size() || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

constexpr double kNotANumber = 1e9;  // badness of a text that cannot be judged

void CheckFlag(std::vector<Violation>& out, Limit limit, bool required, const std::wstring& item)
{
    if (!required) {
        return;
    }
    const std::optional<double> value = StrictNumber(item);
    // A zero or a non-number fails: a zero has badness 1 and a word has kNotANumber, so a word
    // ranks as further off.
    if (!value || *value == 0) {
        out.push_back({limit, item, value ? 1 : kNotANumber});
    }
}

}  // namespace

std::string_view LimitName(Limit limit)
{
    switch (limit) {
    case Limit::MinRssi:
        return "min-rssi";
    case Limit::MinSnr:
        return "min-snr";
    case Limit::MaxMultipath:
        return "max-multipath";
    case Limit::RequireValid:
        return "require-valid";
    case Limit::RequirePilot:
        return "require-pilot";
    case Limit::RequireStereo:
        return "require-stereo";
    case Limit::Freq:
        return "freq";
    }
    return "?";
}

bool Limits::Any() const
{
    // Returns true as soon as any channel has any limit; channels left at their defaults all give
    // false.
    for (const ChannelLimits& channel : channels) {
        for (const Limit limit : kAllLimits) {
            if (HasLimit(limit, channel)) {
                return true;
            }
        }
    }
    return false;
}

bool HasLimit(Limit limit, const ChannelLimits& limits)
{
    switch (limit) {
    case Limit::MinRssi:
        return limits.minRssi.has_value();
    case Limit::MinSnr:
        return limits.minSnr.has_value();
    case Limit::MaxMultipath:
        return limits.maxMultipath.has_value();
    case Limit::RequireValid:
        return limits.requireValid;
    case Limit::RequirePilot:
        return limits.requirePilot;
    case Limit::RequireStereo:
        return limits.requireStereo;
    case Limit::Freq:
        return limits.freqMhz.has_value();
    }
    return false;
}

namespace {

void CheckMean(std::vector<Violation>& out, Limit limit, const std::optional<double>& minimum,
               const std::optional<double>& mean)
{
    if (!minimum) {
        return;
    }
    // A missing mean always fails and is shown as "none". A present mean fails only strictly below
    // the minimum, with the shortfall as its badness: a mean of -62 against min -60 gives 2.
    if (!mean) {
        out.push_back({limit, MeanText(mean), kNotANumber});
    } else if (*mean < *minimum) {
        out.push_back({limit, MeanText(mean), *minimum - *mean});
    }
}

}  // namespace

std::vector<Violation> CheckQuality(const ChannelLimits& limits, const ChannelReading& quality)
{
    std::vector<Violation> out;
    CheckMean(out, Limit::MinRssi, limits.minRssi, quality.rssiMean);
    CheckMean(out, Limit::MinSnr, limits.minSnr, quality.snrMean);
    if (limits.maxMultipath) {
        const std::optional<double> value = StrictNumber(quality.multipath.text);
        // Multipath fails when it is above the maximum or is not a number: the text "5" against a
        // max of 3 gives badness 2.
        if (!value || *value > *limits.maxMultipath) {
            out.push_back(
                {Limit::MaxMultipath, quality.multipath.text, value ? *value - *limits.maxMultipath : kNotANumber});
        }
    }
    CheckFlag(out, Limit::RequireValid, limits.requireValid, quality.valid.text);
    CheckFlag(out, Limit::RequirePilot, limits.requirePilot, quality.pilot.text);
    CheckFlag(out, Limit::RequireStereo, limits.requireStereo, quality.stereo.text);
    return out;
}

std::vector<Violation> CheckFrequency(const ChannelLimits& limits, const NumberItem& kilohertz)
{
    std::vector<Violation> out;
    if (!limits.freqMhz) {
        return out;
    }
    // A hair of slack for decimal fractions that binary cannot hold: 98550 kHz
    // stays within 0.05 of 98.5 MHz.
    constexpr double kSlack = 1e-9;
    // A kilohertz value that is not clean gets kNotANumber as its distance; its text is still
    // formatted from the value it carries.
    const double distance = kilohertz.Clean() ? std::fabs(kilohertz.value / 1000.0 - *limits.freqMhz) : kNotANumber;
    if (distance > limits.freqTolerance + kSlack) {
        out.push_back({Limit::Freq, FormatExactMegahertz(kilohertz.value), distance});
    }
    return out;
}

std::string NumberText(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    std::string out = text;
    // snprintf follows the C locale, which this program never changes.
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.') {
        out.pop_back();
    }
    // Rounding a small negative such as -0.0004 gives "-0.000", which is trimmed to "-0" and then
    // shown as "0".
    if (out == "-0") {
        out = "0";
    }
    return out;
}

std::wstring MeanText(const std::optional<double>& mean)
{
    const std::string text = mean ? NumberText(*mean) : "none";
    // The text is ASCII, so widening each char one to one is exact.
    return std::wstring(text.begin(), text.end());
}

std::string LimitText(Limit limit, const ChannelLimits& limits)
{
    const std::string name(LimitName(limit));
    switch (limit) {
    case Limit::MinRssi:
        // For an unset limit, the number shown is 0.
        return name + " " + NumberText(limits.minRssi.value_or(0));
    case Limit::MinSnr:
        return name + " " + NumberText(limits.minSnr.value_or(0));
    case Limit::MaxMultipath:
        return name + " " + NumberText(limits.maxMultipath.value_or(0));
    case Limit::Freq:
        return name + " " + NumberText(limits.freqMhz.value_or(0)) + " +/- " + NumberText(limits.freqTolerance);
    // The flag limits carry no number, so only their name is shown.
    default:
        return name;
    }
}

}  // namespace qm462::watch
