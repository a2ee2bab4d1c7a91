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
        {L"\x00A0" L"5", 0},  // only ASCII white space is skipped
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
    const NumberCase cases[] = {
        {L"98500", 98500.0},
        {L" 87500.5", 87500.5},
        {L"+1e3", 1000.0},
        {L"-2.5E-1x", -0.25},
        {L".5", 0.5},
        {L"5.", 5.0},
        {L"", 0.0},
        {L"kHz", 0.0},
        {L"+-1", 0.0},
        {L"1e", 1.0},
        {L"1e+", 1.0},
        {L"1e999", HUGE_VAL},
        {L"-1e999", -HUGE_VAL},
        {L"1e-999", 0.0},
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
    EXPECT_EQ(FormatOneDecimal(0.25), L"0.2");  // exact binary tie rounds to even, as printf
    EXPECT_EQ(FormatOneDecimal(0.35), L"0.3");  // 0.35 is just below the tie in binary
    EXPECT_EQ(FormatOneDecimal(-87.46), L"-87.5");
    EXPECT_EQ(FormatOneDecimal(1.7976931348623157e308).size(), 311u);
}

TEST(ValueText, IndependentOfTheProcessLocale)
{
    // A locale with a decimal comma, if this machine has one.
    const char* const candidates[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "German_Germany.1252", "de-DE"};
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
    EXPECT_EQ(ReadNumber(L"98500,5"), 98500.0);
    EXPECT_EQ(FormatOneDecimal(98.5), L"98.5");
    EXPECT_EQ(ReadInteger(L"1.5"), 1);
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace qm462
