#pragma once
// Reading integers and numbers out of received values, and the display
// formats of numbers. None of it depends on the process locale.

#include <cstdint>
#include <string>
#include <string_view>

namespace qm462 {

// Leading white space, an optional sign, decimal digits up to the first other
// character. No digits give 0; values beyond the signed 32-bit range give the
// nearest limit.
std::int32_t ReadInteger(std::wstring_view text);

// Leading white space, then the longest prefix that is a decimal number with
// optional sign, fraction and exponent (or inf / nan); none gives 0.
double ReadNumber(std::wstring_view text);

// "%d"
std::wstring FormatInteger(std::int32_t value);

// "%.1f" with the full stop as decimal separator.
std::wstring FormatOneDecimal(double value);

}  // namespace qm462
