#pragma once
// Reading integers and numbers out of received values, and the display
// formats of numbers. None of it depends on the process locale.

#include <cstdint>
#include <optional>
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

// Why a received item is not clean, that is, not wholly (blanks aside) a
// number of the kind read, within that kind's range.
enum class ItemFlaw {
    None,
    Missing,       // no item: the key, the list or this channel's item is absent
    NotANumber,    // no number at its start (empty, a word, "inf", "nan")
    TrailingText,  // characters after the number
    Fraction,      // a fraction or exponent where an integer is read
    Saturated,     // beyond the range of its kind: the reading gives the nearest value it holds
};
std::string_view FlawName(ItemFlaw flaw);  // "none", "missing", "not a number", ...

// An item read by ReadInteger, with what a stricter reader would object to.
struct IntegerItem {
    std::int32_t value = 0;
    ItemFlaw flaw = ItemFlaw::Missing;

    bool Clean() const { return flaw == ItemFlaw::None; }
    bool operator==(const IntegerItem&) const = default;
};

// An item read by ReadNumber, likewise.
struct NumberItem {
    double value = 0;
    ItemFlaw flaw = ItemFlaw::Missing;

    bool Clean() const { return flaw == ItemFlaw::None; }
    bool operator==(const NumberItem&) const = default;
};

// No item (nullopt) reads as the empty text does, flawed as missing.
IntegerItem ReadIntegerItem(std::optional<std::wstring_view> item);
NumberItem ReadNumberItem(std::optional<std::wstring_view> item);

// "%d"
std::wstring FormatInteger(std::int32_t value);

// "%.1f" with the full stop as decimal separator.
std::wstring FormatOneDecimal(double value);

// A frequency received in kilohertz as the monitor shows it in megahertz:
// one decimal, so 98550.4 shows 98.6.
std::wstring FormatMegahertz(double kilohertz);

// The same frequency exactly, for records and verdicts: the shortest text
// that reads back as kilohertz / 1000, so 104330 is 104.33.
std::wstring FormatExactMegahertz(double kilohertz);

}  // namespace qm462
