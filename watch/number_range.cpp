/*
 * Reads and checks the watch's numbers. DecimalNumber accepts only plain decimal text, and
 * NumberRange tests a value against a range and describes that range. ReadNumber chains the two
 * into either a value or one message, while CheckNumber serves values already parsed elsewhere.
 * LimitRange maps each numeric limit to its range and gives nothing for the flag limits, so
 * callers dereference it only for numeric ones.
 */
#include "watch/number_range.hpp"

#include <cmath>
#include <charconv>

namespace qm462::watch {

bool NumberRange::Contains(double value) const
{
    // NaN and infinities fail first. A whole-number range also refuses any fraction, so 2.5 is
    // outside {1, 1000000, true, true} even though it lies between the bounds.
    return std::isfinite(value) && (minIncluded ? value >= min : value > min) && value <= max &&
           (!integer || value == std::floor(value));
}

std::string NumberRange::Words() const
{
    return (minIncluded ? NumberText(min) + " to " : "more than " + NumberText(min) + " up to ") + NumberText(max);
}

std::optional<double> DecimalNumber(std::string_view text, bool integer)
{
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        ++i;
    }
    std::size_t digits = 0;
    bool point = false;
    for (; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9') {
            ++digits;
        } else if (text[i] == '.' && !point && !integer) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (digits == 0) {
        return std::nullopt;
    }
    // from_chars takes a leading minus but not a plus, so "+3" is read as "3". The scan above has
    // already proved the rest is digits with at most one point.
    if (text.front() == '+') {
        text.remove_prefix(1);
    }
    double value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

std::string CheckNumber(std::string_view name, double value, const NumberRange& range, std::string_view aboveHint)
{
    if (range.Contains(value)) {
        return {};
    }
    const bool printable = std::isfinite(value) && std::fabs(value) < 1e12;
    std::string error = std::string(name) + ": " + (printable ? NumberText(value) : "a number that large") +
                        " is out of range (" + (range.integer ? "a whole number, " : "") + range.Words();
    // The hint goes only with a value above max. --freq 98500 against {0, 200, false} gets "; give
    // MHz: 98.5, not 98500", while -5 gets none.
    if (value > range.max && !aboveHint.empty()) {
        error += "; " + std::string(aboveHint);
    }
    return error + ")";
}

RangedNumber ReadNumber(std::string_view name, std::string_view text, const NumberRange& range,
                        std::string_view aboveHint)
{
    const std::optional<double> value = DecimalNumber(text, range.integer);
    if (!value) {
        return {std::nullopt, std::string(name) + ": '" + std::string(text) + "' is not a decimal " +
                                  (range.integer ? "whole number" : "number")};
    }
    if (std::string error = CheckNumber(name, *value, range, aboveHint); !error.empty()) {
        return {std::nullopt, std::move(error)};
    }
    return {value, {}};
}

std::optional<NumberRange> LimitRange(Limit limit)
{
    // Wide enough for any unit, narrow enough that a slip (a missing minus
    // aside) cannot make a limit that everything passes by sheer size.
    switch (limit) {
    case Limit::MinRssi:
    case Limit::MinSnr:
    case Limit::MaxMultipath:
        return NumberRange{-1000, 1000};
    case Limit::Freq:
        return NumberRange{0, kMaxFreqMhz, false};
    case Limit::RequireValid:
    case Limit::RequirePilot:
    case Limit::RequireStereo:
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace qm462::watch
