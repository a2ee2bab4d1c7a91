/*
 * Checks the monitor's number readers and formatters. ReadInteger and ReadNumber skip ASCII white
 * space, take a sign and digits, and stop at the first other character. They give 0 when nothing
 * is read and saturate on overflow, whatever the process locale. The Item variants return the same
 * value plus a flaw saying why the item is not wholly a clean number. The formatters show values
 * with a full stop and printf-style rounding, and convert kilohertz to megahertz text.
 */
#include "codec/value_text.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>

namespace qm462 {
namespace {

struct IntegerCase {
    const wchar_t* text;
    std::int32_t expected;
};

TEST(ReadInteger, FollowsTheCConversion)
{
    // "12.7" stops at the point and gives 12. "+-3" and "- 3" have no digits after the sign and
    // give 0. Values past either int32 end saturate, and any number of leading zeros is accepted.
    const IntegerCase cases[] = {
        {L"42", 42},
        {L"  \t-7", -7},
        {L"+15", 15},
        {L" 42x", 42},
        {L"12.7", 12},
        {L"-0", 0},
        {L"", 0},
        {L"abc", 0},
        {L"-", 0},
        {L"+-3", 0},
        {L"- 3", 0},
        {L"2147483647", 2147483647},
        {L"2147483648", 2147483647},
        {L"-2147483648", std::numeric_limits<std::int32_t>::min()},
        {L"-2147483649", std::numeric_limits<std::int32_t>::min()},
        {L"99999999999999999999999999999", 2147483647},
        {L"0000000000000000000000000012", 12},
        {L"\x00A0"
         L"5",
         0},  // only ASCII white space is skipped
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadInteger(c.text), c.expected) << "text: \"" << testing::PrintToString(std::wstring(c.text));
    }
}

struct NumberCase {
    const wchar_t* text;
    double expected;
};

TEST(ReadNumber, FollowsTheCConversion)
{
    // ".5" and "5." are read. "1e" and "1e+" stop before the e and give 1. Overflow gives plus or
    // minus HUGE_VAL and underflow gives 0.
    const NumberCase cases[] = {
        {L"98500", 98500.0},    {L" 87500.5", 87500.5}, {L"+1e3", 1000.0}, {L"-2.5E-1x", -0.25},
        {L".5", 0.5},           {L"5.", 5.0},           {L"", 0.0},        {L"kHz", 0.0},
        {L"+-1", 0.0},          {L"1e", 1.0},           {L"1e+", 1.0},     {L"1e999", HUGE_VAL},
        {L"-1e999", -HUGE_VAL}, {L"1e-999", 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReadNumber(c.text), c.expected) << testing::PrintToString(std::wstring(c.text));
    }
}

TEST(FormatOneDecimal, RoundsAsPrintfWithAFullStop)
{
    EXPECT_EQ(FormatOneDecimal(98.5), L"98.5");
    EXPECT_EQ(FormatOneDecimal(108.0), L"108.0");
    EXPECT_EQ(FormatOneDecimal(0.0985), L"0.1");
    // The rounding works on the stored binary value, so exact ties and near-ties follow that
    // value, not the decimal text.
    EXPECT_EQ(FormatOneDecimal(0.25), L"0.2");  // exact binary tie rounds to even, as printf
    EXPECT_EQ(FormatOneDecimal(0.35), L"0.3");  // 0.35 is just below the tie in binary
    EXPECT_EQ(FormatOneDecimal(-87.46), L"-87.5");
    // The largest double has 309 integer digits, plus ".0" makes 311, so the text is neither cut
    // short nor written in exponent form.
    EXPECT_EQ(FormatOneDecimal(1.7976931348623157e308).size(), 311u);
}

TEST(ValueText, IndependentOfTheProcessLocale)
{
    // A locale with a decimal comma, if this machine has one.
    const char* const candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "German_Germany.1252", "de-DE"};
    // Takes the first candidate locale the C library accepts, and skips the test when none is
    // available.
    const char* set = nullptr;
    for (const char* name : candidates) {
        if ((set = std::setlocale(LC_ALL, name)) != nullptr) {
            break;
        }
    }
    if (set == nullptr) {
        GTEST_SKIP() << "no locale with a decimal comma installed";
    }
    ASSERT_EQ(*std::localeconv()->decimal_point, ',');
    EXPECT_EQ(ReadNumber(L"98500.5"), 98500.5);
    // The reader stops at the comma instead of taking it as a decimal point.
    EXPECT_EQ(ReadNumber(L"98500,5"), 98500.0);
    EXPECT_EQ(FormatOneDecimal(98.5), L"98.5");
    EXPECT_EQ(ReadInteger(L"1.5"), 1);
    // Restores the C locale so that later tests in the process read numbers as usual.
    std::setlocale(LC_ALL, "C");
}

// A clean item is wholly, blanks aside, a number of the kind read, within
// range; otherwise the item says why not, beside what the reading gives.
TEST(ReadIntegerItem, ValueAsReadAndWhyNotClean)
{
    // When several flaws apply, Saturated outranks TrailingText, which outranks Fraction. For
    // example "99999999999999999999x" is Saturated, "12.7x" is TrailingText, and "1e3" is a
    // Fraction read as 1. Blanks on either side, including CR and LF, are not flaws.
    const struct {
        std::optional<std::wstring_view> item;
        std::int32_t value;
        ItemFlaw flaw;
    } cases[] = {
        {L"-40", -40, ItemFlaw::None},
        {L" \t+7 \r\n", 7, ItemFlaw::None},
        {L"-2147483648", std::numeric_limits<std::int32_t>::min(), ItemFlaw::None},
        {L"2147483647", 2147483647, ItemFlaw::None},
        {L"007", 7, ItemFlaw::None},
        {std::nullopt, 0, ItemFlaw::Missing},
        {L"", 0, ItemFlaw::NotANumber},
        {L"  ", 0, ItemFlaw::NotANumber},
        {L"x", 0, ItemFlaw::NotANumber},
        {L"-", 0, ItemFlaw::NotANumber},
        {L"+-3", 0, ItemFlaw::NotANumber},
        {L".5", 0, ItemFlaw::NotANumber},
        {L"42x", 42, ItemFlaw::TrailingText},
        {L"4 2", 4, ItemFlaw::TrailingText},
        {L"12.7x", 12, ItemFlaw::TrailingText},
        {L"12.7", 12, ItemFlaw::Fraction},
        {L"12.0", 12, ItemFlaw::Fraction},
        {L"1e3", 1, ItemFlaw::Fraction},
        {L"-3.9 ", -3, ItemFlaw::Fraction},
        {L"2147483648", 2147483647, ItemFlaw::Saturated},
        {L"-2147483649", std::numeric_limits<std::int32_t>::min(), ItemFlaw::Saturated},
        {L"99999999999999999999x", 2147483647, ItemFlaw::Saturated},
    };
    for (const auto& c : cases) {
        // A missing item, std::nullopt, reads as 0 with the Missing flaw.
        const IntegerItem item = ReadIntegerItem(c.item);
        const std::wstring shown = c.item ? std::wstring(*c.item) : L"(no item)";
        EXPECT_EQ(item.value, c.value) << testing::PrintToString(shown);
        EXPECT_EQ(item.flaw, c.flaw) << testing::PrintToString(shown) << ": " << FlawName(item.flaw);
        // The value is always what the monitor's reading gives.
        EXPECT_EQ(item.value, ReadInteger(c.item.value_or(L"")));
    }
}

TEST(ReadNumberItem, ValueAsReadAndWhyNotClean)
{
    // "inf" is NotANumber even though its value reads as HUGE_VAL. A trailing no-break space is
    // TrailingText because only ASCII blanks are skipped. Underflow to 0 counts as Saturated.
    const struct {
        std::optional<std::wstring_view> item;
        double value;
        ItemFlaw flaw;
    } cases[] = {
        {L"98500", 98500, ItemFlaw::None},
        {L" 98550.4 ", 98550.4, ItemFlaw::None},
        {L"+1e5", 1e5, ItemFlaw::None},
        {L"-.5", -0.5, ItemFlaw::None},
        {L"5.", 5, ItemFlaw::None},
        {std::nullopt, 0, ItemFlaw::Missing},
        {L"", 0, ItemFlaw::NotANumber},
        {L"abc", 0, ItemFlaw::NotANumber},
        {L"inf", HUGE_VAL, ItemFlaw::NotANumber},
        {L"+-1", 0, ItemFlaw::NotANumber},
        {L"98.5x", 98.5, ItemFlaw::TrailingText},
        {L"98500 kHz", 98500, ItemFlaw::TrailingText},
        {L"1e", 1, ItemFlaw::TrailingText},
        {L"98500\u00A0", 98500, ItemFlaw::TrailingText},
        {L"1e999", HUGE_VAL, ItemFlaw::Saturated},
        {L"-1e999", -HUGE_VAL, ItemFlaw::Saturated},
        {L"1e-999", 0, ItemFlaw::Saturated},
    };
    for (const auto& c : cases) {
        const NumberItem item = ReadNumberItem(c.item);
        const std::wstring shown = c.item ? std::wstring(*c.item) : L"(no item)";
        EXPECT_EQ(item.value, c.value) << testing::PrintToString(shown);
        EXPECT_EQ(item.flaw, c.flaw) << testing::PrintToString(shown) << ": " << FlawName(item.flaw);
    }
}

TEST(FormatMegahertz, OneDecimalOfTheKilohertzAsRead)
{
    // 98550.4 kHz is 98.5504 MHz and shows as 98.6, and -87460 kHz shows as -87.5.
    EXPECT_EQ(FormatMegahertz(98550.4), L"98.6");
    EXPECT_EQ(FormatMegahertz(98500), L"98.5");
    EXPECT_EQ(FormatMegahertz(-87460), L"-87.5");
    EXPECT_EQ(FormatMegahertz(0), L"0.0");
}

TEST(FormatExactMegahertz, TheShortestTextOfTheKilohertzAsRead)
{
    const struct {
        double kilohertz;
        const wchar_t* shown;
    } cases[] = {
        {104330, L"104.33"},   {98500, L"98.5"}, {87512.5, L"87.5125"}, {108000, L"108"}, {-87460, L"-87.46"},
        {98550.4, L"98.5504"}, {0, L"0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatExactMegahertz(c.kilohertz), c.shown) << c.kilohertz;
    }
}

}  // namespace
}  // namespace qm462
