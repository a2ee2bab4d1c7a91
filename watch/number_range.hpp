#pragma once
// The numbers the watch takes from its command line and limits file: decimal
// only, and each within a range that one table states, for the check and for
// the help alike.

#include <optional>
#include <string>
#include <string_view>

#include "watch/limits.hpp"

namespace qm462::watch {

struct NumberRange {
    double min = 0;
    double max = 0;
    bool minIncluded = true;  // false: "more than min"
    bool integer = false;

    bool Contains(double value) const;
    // "1 to 600", "more than 0 up to 3600"
    std::string Words() const;
};

// "98.5", "-60", "+3", ".5": digits with an optional sign and fraction; no
// exponent, no hexadecimal, no blanks, no "nan" or "inf".
std::optional<double> DecimalNumber(std::string_view text, bool integer = false);

// What `text` means as a value of `name` in `range`, or why it cannot:
// "--timeout: 'nan' is not a decimal number", "--window: 601 is not 1 to 600".
struct RangedNumber {
    std::optional<double> value;
    std::string error;
};
// `aboveHint` follows the message of a value above the range.
RangedNumber ReadNumber(std::string_view name, std::string_view text, const NumberRange& range,
                        std::string_view aboveHint = {});
// The same for a number already read (from the limits file).
std::string CheckNumber(std::string_view name, double value, const NumberRange& range, std::string_view aboveHint = {});

// The range of each numeric limit; std::nullopt for the flags.
std::optional<NumberRange> LimitRange(Limit limit);
inline constexpr NumberRange kFreqToleranceRange{0, 10};
// Above this, a frequency was surely given in kHz, as the unit sends it.
inline constexpr double kMaxFreqMhz = 200;
inline constexpr std::string_view kFreqHint = "give MHz: 98.5, not 98500";

}  // namespace qm462::watch
