/*
 * Turns received item texts into 32-bit integers and doubles, judges how far each item falls short
 * of a clean number, and renders numbers as display text. The readers are lenient: ReadInteger and
 * ReadNumber take whatever prefix parses, and they saturate or give 0. IntegerFlaw and NumberFlaw
 * look at the same text strictly, and the Read*Item pair returns the lenient value together with
 * its flaw. All number conversion goes through charconv on an ASCII copy, so the process locale
 * never affects it.
 */
#include "codec/value_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>
#include <system_error>

namespace qm462 {
namespace {

// These are the six white-space characters of the C locale, fixed here so that no locale setting
// changes them.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r'; }

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

std::wstring_view SkipBlanks(std::wstring_view text)
{
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    return text.substr(i);
}

// The flaw checks trim both ends, so blanks after a number are no flaw, while the readers only
// skip leading blanks.
std::wstring_view TrimBlanks(std::wstring_view text)
{
    text = SkipBlanks(text);
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// Each character is widened by value; the callers pass only to_chars output, which is ASCII.
std::wstring Widen(std::string_view ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// from_chars leaves the value alone when it is out of range; strtod would give
// HUGE_VAL for an overflow and 0 for an underflow. Tell them apart by where the
// first significant digit stands relative to the decimal point.
double OutOfRangeValue(std::string_view number)
{
    const bool negative = !number.empty() && number.front() == '-';
    long long position = 0;  // decimal exponent of the first significant digit, plus one
    bool seenPoint = false;
    bool seenSignificant = false;
    std::size_t i = negative ? 1 : 0;
    for (; i < number.size(); ++i) {
        const char c = number[i];
        if (c == '.') {
            seenPoint = true;
        } else if (c >= '0' && c <= '9') {
            if (!seenSignificant && c != '0') {
                seenSignificant = true;
            }
            if (seenSignificant && !seenPoint) {
                ++position;
            } else if (!seenSignificant && seenPoint) {
                --position;
            }
        } else {
            break;
        }
    }
    long long exponent = 0;
    if (i < number.size() && (number[i] == 'e' || number[i] == 'E')) {
        std::string_view rest = number.substr(i + 1);
        const bool minus = !rest.empty() && rest.front() == '-';
        if (!rest.empty() && (rest.front() == '-' || rest.front() == '+')) {
            rest.remove_prefix(1);
        }
        for (char c : rest) {
            if (c < '0' || c > '9') {
                break;
            }
            // The cap keeps the accumulation from overflowing long long however many exponent
            // digits arrive, and it still leaves the sign test below correct.
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        }
        exponent = minus ? -exponent : exponent;
    }
    // "1e400" gives position 1 and exponent 400, so the sum is 401 and the result is HUGE_VAL.
    // "0.001e-400" gives position -2 and exponent -400, so the result is 0.0.
    const double magnitude = position + exponent > 0 ? HUGE_VAL : 0.0;
    return negative ? -magnitude : magnitude;
}

// The flaw of an item read as a number; blanks around it are no flaw.
ItemFlaw NumberFlaw(std::wstring_view text)
{
    text = TrimBlanks(text);
    std::array<char, 600> narrow{};
    std::size_t length = 0;
    // The copy stops at the first zero or non-ASCII character, and the length check at the end
    // then reports such a character as TrailingText.
    while (length < text.size() && length < narrow.size() && text[length] > 0 && text[length] < 0x80) {
        narrow[length] = static_cast<char>(text[length]);
        ++length;
    }
    const char* first = narrow.data();
    const char* last = narrow.data() + length;
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return ItemFlaw::NotANumber;  // a second sign: the reading gives 0
        }
    }
    const char* body = first != last && *first == '-' ? first + 1 : first;
    // "inf" and "nan" read as numbers, but no unit means them as one.
    if (body == last || !((*body >= '0' && *body <= '9') || *body == '.')) {
        return ItemFlaw::NotANumber;
    }
    double value = 0.0;
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec == std::errc::invalid_argument) {
        return ItemFlaw::NotANumber;
    }
    if (result.ec == std::errc::result_out_of_range) {
        // The lenient reading has given a signed infinity or zero for this text through
        // OutOfRangeValue.
        return ItemFlaw::Saturated;
    }
    // "12 kHz" parses as 12 with text left over, so it is TrailingText.
    return result.ptr == last && length == text.size() ? ItemFlaw::None : ItemFlaw::TrailingText;
}

// The flaw of an item read as an integer.
ItemFlaw IntegerFlaw(std::wstring_view text)
{
    text = TrimBlanks(text);
    std::size_t i = 0;
    const bool negative = i < text.size() && text[i] == L'-';
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
        ++i;
    }
    const std::size_t digits = i;
    // The cap lies above both limits, so saturation is still detected after clamping.
    // "-2147483648" equals the negative limit and is clean, while "2147483648" exceeds the
    // positive one.
    constexpr long long cap = static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 2;
    long long magnitude = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
        magnitude = std::min(magnitude * 10 + (text[i] - L'0'), cap);
    }
    if (i == digits) {
        // No digit after the optional sign, as in "", "-" or ".5", where ReadInteger gives 0.
        return ItemFlaw::NotANumber;
    }
    const long long limit = static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + (negative ? 1 : 0);
    if (magnitude > limit) {
        return ItemFlaw::Saturated;
    }
    if (i == text.size()) {
        return ItemFlaw::None;
    }
    const ItemFlaw asNumber = NumberFlaw(text);
    // "12.5" and "1e5" parse wholly as numbers and so are Fraction, as is "1e400", whose double
    // reading saturates. "12abc" is TrailingText.
    return asNumber == ItemFlaw::None || asNumber == ItemFlaw::Saturated ? ItemFlaw::Fraction : ItemFlaw::TrailingText;
}

}  // namespace

std::string_view FlawName(ItemFlaw flaw)
{
    switch (flaw) {
    case ItemFlaw::None:
        return "none";
    case ItemFlaw::Missing:
        return "missing";
    case ItemFlaw::NotANumber:
        return "not a number";
    case ItemFlaw::TrailingText:
        return "text after the number";
    case ItemFlaw::Fraction:
        return "not an integer";
    case ItemFlaw::Saturated:
        return "out of range";
    }
    // This return is reached only by a value outside the listed enumerators.
    return "?";
}

IntegerItem ReadIntegerItem(std::optional<std::wstring_view> item)
{
    if (!item) {
        // Empty text makes the value 0, the same as ReadInteger gives for an item with no digits.
        return {ReadInteger({}), ItemFlaw::Missing};
    }
    return {ReadInteger(*item), IntegerFlaw(*item)};
}

NumberItem ReadNumberItem(std::optional<std::wstring_view> item)
{
    if (!item) {
        return {ReadNumber({}), ItemFlaw::Missing};
    }
    return {ReadNumber(*item), NumberFlaw(*item)};
}

std::int32_t ReadInteger(std::wstring_view text)
{
    text = SkipBlanks(text);
    bool negative = false;
    if (!text.empty() && (text.front() == L'+' || text.front() == L'-')) {
        negative = text.front() == L'-';
        text.remove_prefix(1);
    }
    // Accumulate the magnitude with a cap just past the range, so any number
    // of digits saturates without overflow.
    constexpr long long cap = static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 1;
    long long magnitude = 0;
    for (wchar_t c : text) {
        if (!IsDigit(c)) {
            break;
        }
        magnitude = std::min(magnitude * 10 + (c - L'0'), cap);
    }
    if (negative) {
        // The cap is exactly 2^31, so any overlong negative gives INT32_MIN, while positives clamp
        // one below the cap to INT32_MAX.
        return static_cast<std::int32_t>(-magnitude);
    }
    return static_cast<std::int32_t>(std::min(magnitude, cap - 1));
}

double ReadNumber(std::wstring_view text)
{
    text = SkipBlanks(text);
    // A number is plain ASCII; copy the ASCII prefix for from_chars. A received
    // datagram is at most 511 characters, so the buffer is never the limit in use.
    std::array<char, 600> narrow{};
    std::size_t length = 0;
    while (length < text.size() && length < narrow.size() && text[length] > 0 && text[length] < 0x80) {
        narrow[length] = static_cast<char>(text[length]);
        ++length;
    }
    const char* first = narrow.data();
    const char* last = narrow.data() + length;
    if (first != last && *first == '+') {
        ++first;
        if (first != last && *first == '-') {
            return 0.0;  // a second sign is no number
        }
    }
    double value = 0.0;
    const auto result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec == std::errc::invalid_argument) {
        return 0.0;
    }
    if (result.ec == std::errc::result_out_of_range) {
        // Only the span that from_chars consumed is scanned, so text after the number cannot be
        // mistaken for an exponent.
        return OutOfRangeValue(std::string_view(first, static_cast<std::size_t>(result.ptr - first)));
    }
    return value;
}

std::wstring FormatInteger(std::int32_t value)
{
    std::array<char, 16> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    // Sixteen characters hold the longest int32 text, "-2147483648".
    return Widen(std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())));
}

std::wstring FormatOneDecimal(double value)
{
    // DBL_MAX in fixed notation has 309 integer digits.
    std::array<char, 400> buffer{};
    // Fixed notation with precision 1 rounds the value, so 98.5504 becomes "98.6".
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 1);
    return Widen(std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())));
}

std::wstring FormatMegahertz(double kilohertz) { return FormatOneDecimal(kilohertz / 1000.0); }

std::wstring FormatExactMegahertz(double kilohertz)
{
    std::array<char, 32> buffer{};
    // With no format given, to_chars writes the shortest text that reads back to the same double,
    // which fits easily in 32 characters.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), kilohertz / 1000.0);
    return Widen(std::string_view(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data())));
}

}  // namespace qm462
