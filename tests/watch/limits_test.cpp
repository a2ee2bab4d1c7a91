// The limits: what each one lets through, and the limits file.

#include <gtest/gtest.h>

#include "watch/limits.hpp"
#include "watch/limits_file.hpp"

namespace qm462::watch {
namespace {

// Builds the text each case expects. For every violation it writes the limit's name, "=" and the
// measured text (copied character by character into a std::string), each followed by a space. No
// violation gives "", and two give, for example, "min-rssi=-99 min-snr=0 ", in the order
// CheckQuality reports them.
std::string Names(const std::vector<Violation>& found)
{
    std::string out;
    for (const Violation& v : found) {
        out += std::string(LimitName(v.limit)) + "=" + std::string(v.measured.begin(), v.measured.end()) + " ";
    }
    return out;
}

// Makes a reading from the two means and four texts. Each text is paired with true, and windowFull
// is set, so every case below describes a full window and only the values decide.
ChannelReading Quality(std::optional<double> rssiMean, std::optional<double> snrMean, std::wstring mp,
                       std::wstring valid, std::wstring pilot, std::wstring stereo)
{
    ChannelReading q;
    q.rssiMean = rssiMean;
    q.snrMean = snrMean;
    q.multipath = {std::move(mp), true};
    q.valid = {std::move(valid), true};
    q.pilot = {std::move(pilot), true};
    q.stereo = {std::move(stereo), true};
    q.windowFull = true;
    return q;
}

TEST(CheckQuality, EachLimitLetsThroughExactlyWhatItAllows)
{
    // Every limit is set. Each case below moves one item from the all-passing row to or past its
    // edge: RSSI -60, SNR 20, multipath 3.
    ChannelLimits all;
    all.minRssi = -60;
    all.minSnr = 20;
    all.maxMultipath = 3;
    all.requireValid = all.requirePilot = all.requireStereo = true;
    struct Case {
        ChannelReading quality;
        std::string failing;
    };
    // Traced from the table: -61 < -60 fails min-rssi, and 19 < 20 fails min-snr. Multipath " 2 "
    // passes with its spaces, while "", "low" and "2x" fail. "-1" and "0" pass. A requirement
    // fails on "0", "0.0", "yes" and "", yet stereo "2" passes. The all-bad row lists the six
    // names in a fixed order.
    const Case cases[] = {
        {Quality(-60, 20, L"3", L"1", L"1", L"1"), ""},  // the edges pass
        {Quality(-61, 20, L"3", L"1", L"1", L"1"), "min-rssi=-61 "},
        {Quality(-60, 19, L"3", L"1", L"1", L"1"), "min-snr=19 "},
        {Quality(-60, 20, L"3.5", L"1", L"1", L"1"), "max-multipath=3.5 "},
        {Quality(-60, 20, L" 2 ", L"1", L"1", L"1"), ""},
        {Quality(-60, 20, L"low", L"1", L"1", L"1"), "max-multipath=low "},  // a word cannot pass
        {Quality(-60, 20, L"", L"1", L"1", L"1"), "max-multipath= "},
        {Quality(-60, 20, L"2x", L"1", L"1", L"1"), "max-multipath=2x "},
        {Quality(-60, 20, L"-1", L"0", L"1", L"1"), "require-valid=0 "},
        {Quality(-60, 20, L"0", L"1", L"0.0", L"2"), "require-pilot=0.0 "},
        {Quality(-60, 20, L"0", L"1", L"1", L"yes"), "require-stereo=yes "},
        {Quality(-99, 0, L"9", L"", L"", L""),
         "min-rssi=-99 min-snr=0 max-multipath=9 require-valid= require-pilot= require-stereo= "},
        // The exact mean is checked: -78.5 is below -78 although it truncates to -78.
        {Quality(-60.001, 20, L"3", L"1", L"1", L"1"), "min-rssi=-60.001 "},
        {Quality(-60, 19.5, L"3", L"1", L"1", L"1"), "min-snr=19.5 "},
        // A window that held a value that was not clean has no mean: it cannot pass.
        {Quality(std::nullopt, 20, L"3", L"1", L"1", L"1"), "min-rssi=none "},
        {Quality(-60, std::nullopt, L"3", L"1", L"1", L"1"), "min-snr=none "},
    };
    // The expected text labels any failure, so a broken case can be told apart from the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        EXPECT_EQ(Names(CheckQuality(all, c.quality)), c.failing);
    }
    // A default ChannelLimits sets no limit, so even the worst reading in the table yields no
    // violation.
    EXPECT_EQ(Names(CheckQuality(ChannelLimits{}, Quality(-99, 0, L"9", L"", L"", L""))), "");
}

TEST(CheckFrequency, WithinTheToleranceOfTheNumberAsRead)
{
    struct Case {
        double mhz;
        double tolerance;
        NumberItem kilohertz;
        std::string failing;  // the violation, with the text the monitor shows
    };
    // The reading is in kHz and the limit in MHz. 98550 kHz is 98.55 MHz, which is 98.5 + 0.05, so
    // it passes at the edge. 98600 fails at 0.05 but passes at 0.1. A Missing or NotANumber item
    // fails and shows its value 0. TrailingText fails even though 98500 matches exactly. A
    // tolerance of 0 still passes an exact match.
    const Case cases[] = {
        {98.5, 0.05, {98500, ItemFlaw::None}, ""},
        {98.5, 0.05, {98550, ItemFlaw::None}, ""},  // the edge passes
        {98.5, 0.05, {98600, ItemFlaw::None}, "freq=98.6 "},
        {98.5, 0.1, {98600, ItemFlaw::None}, ""},
        {98.5, 0.1, {98400, ItemFlaw::None}, ""},
        {98.5, 0.1, {98640, ItemFlaw::None}, "freq=98.64 "},  // the number, not the rounded text
        {104.33, 0.02, {104300, ItemFlaw::None}, "freq=104.3 "},
        {104.3, 0.02, {104330, ItemFlaw::None}, "freq=104.33 "},
        {98.5, 0.05, {0, ItemFlaw::Missing}, "freq=0 "},
        {98.5, 0.05, {0, ItemFlaw::NotANumber}, "freq=0 "},
        {98.5, 0.05, {98500, ItemFlaw::TrailingText}, "freq=98.5 "},  // no frequency was sent cleanly
        {108, 0, {108000, ItemFlaw::None}, ""},
        {87.5, 0.05, {87400, ItemFlaw::None}, "freq=87.4 "},
    };
    for (const Case& c : cases) {
        // A fresh ChannelLimits per case, so only the frequency and its tolerance are set.
        ChannelLimits limits;
        limits.freqMhz = c.mhz;
        limits.freqTolerance = c.tolerance;
        // On failure, the stream prints the inputs, such as "98.5 +/- 0.05 vs 98600 kHz".
        EXPECT_EQ(Names(CheckFrequency(limits, c.kilohertz)), c.failing)
            << c.mhz << " +/- " << c.tolerance << " vs " << c.kilohertz.value << " kHz";
    }
}

TEST(LimitsFile, ValuesForAllChannelsOrEach)
{
    Limits limits;
    // An empty returned string means success. A scalar value applies to all four channels. An
    // array of four gives one value per channel, in order, and null leaves that channel's limit
    // unset.
    ASSERT_EQ(ReadLimitsJson(R"({"min-rssi": -60, "min-snr": [20, 21, null, 23], "require-pilot": [true, false,
              true, false], "freq": [98.5, 87.5, 104.3, 108], "freq-tolerance": 0.1, "max-multipath": 4,
              "require-valid": true, "require-stereo": false})",
                             limits),
              "");
    EXPECT_EQ(limits.channels[3].minRssi, -60);
    EXPECT_EQ(limits.channels[1].minSnr, 21);
    // The null in the min-snr array leaves the third channel without an SNR limit, while its
    // neighbours hold 21 and 23.
    EXPECT_FALSE(limits.channels[2].minSnr.has_value());
    EXPECT_TRUE(limits.channels[2].requirePilot);
    EXPECT_FALSE(limits.channels[1].requirePilot);
    EXPECT_EQ(limits.channels[2].freqMhz, 104.3);
    EXPECT_EQ(limits.channels[0].freqTolerance, 0.1);
    EXPECT_EQ(limits.channels[0].maxMultipath, 4);
    EXPECT_TRUE(limits.channels[3].requireValid);
    EXPECT_FALSE(limits.channels[0].requireStereo);
    // Any is true once some limit is set; a default Limits has none.
    EXPECT_TRUE(limits.Any());
    EXPECT_FALSE(Limits{}.Any());
}

TEST(LimitsFile, BadFilesAreRefusedNamingTheProblemAndWhere)
{
    // Each file is paired with a fragment its error must contain. Positions are 1-based. In
    // {"min-rssi": "-60"}, column 14 is the value's opening quote. In the four-item array, "x"
    // starts at column 24 and is reported as channel 4. In the nesting case, the outer brace is
    // level 1 and the first "[" is level 2 at column 14. The 63rd extra bracket, at column 15 + 62
    // = 77, would be level 65.
    const std::pair<std::string, std::string> cases[] = {
        {"{", "line 1, column 2: not valid JSON"},
        {"{\n  \"min-snr\": 5,\n  x}", "line 3, column 3: not valid JSON"},
        {"[1,2]", "object"},
        {R"({"min-rsi": -60})", "line 1, column 2: unknown key \"min-rsi\""},
        {R"({"min-rssi": "-60"})", "line 1, column 14: \"min-rssi\": \"-60\" is not a number"},
        {R"({"min-rssi": [1, 2, 3]})", "min-rssi"},
        {R"({"min-rssi": [1, 2, 3, "x"]})", "line 1, column 24: \"min-rssi\": \"x\" is not a number for channel 4"},
        {R"({"require-valid": 1})", "require-valid"},
        {R"({"freq-tolerance": -0.1})", "freq-tolerance"},
        {R"({"freq-tolerance": 1e400})", "number overflow parsing '1e400'"},
        {"{\n  \"min-rssi\": -60,\n  \"min-rssi\": -70\n}", "line 3, column 3: \"min-rssi\" is given twice"},
        {"{\"min-snr\": 5000}", "line 1, column 13: \"min-snr\": 5000 is out of range (-1000 to 1000)"},
        {"{\"freq\":\n  [98.5, 87.5,\n   104300, 108]}", "line 3, column 4: \"freq\": 104300 is out of range"},
        {R"({"freq": 98500})", "give MHz"},
        {R"({"max-multipath": 1e308})", "max-multipath"},
        // Refused while reading: the message would write it out recursively.
        {"{\"min-rssi\": [" + std::string(100000, '[') + std::string(100000, ']') + ", 1, 2, 3]}",
         "line 1, column 77: nested deeper than 64 levels"},
    };
    // A fresh Limits per case, so nothing read by one case carries into the next.
    for (const auto& [json, named] : cases) {
        Limits limits;
        const std::string error = ReadLimitsJson(json, limits);
        EXPECT_NE(error.find(named), std::string::npos) << json << " -> " << error;
    }
}

}  // namespace
}  // namespace qm462::watch
