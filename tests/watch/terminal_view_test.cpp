// What the watch prints: unit texts kept to one safe line, verdicts that name
// what failed, the live table and its redrawing.

#include <gtest/gtest.h>

#include "tests/watch/session_fixture.hpp"
#include "watch/terminal_view.hpp"

namespace qm462::watch {
namespace {

using namespace test;

TEST(TerminalText, ControlCharactersAndBackslashesAreWrittenOut)
{
    // Each case pairs a unit text with its printed form. C0 and C1 controls and the backslash
    // become \xHH, so an escaped form cannot be mistaken for literal text. Printable code points
    // such as 0xE9 are written as UTF-8 bytes.
    const std::pair<std::wstring, std::string> cases[] = {
        {L"QM462-00017", "QM462-00017"},
        {L"a\nb", "a\\x0Ab"},
        {L"\x1b[31mred", "\\x1B[31mred"},
        {L"back\\slash", "back\\x5Cslash"},
        {L"tab\there\r", "tab\\x09here\\x0D"},
        {std::wstring(1, wchar_t{0x85}), "\\x85"},  // a C1 control from a Latin-1 byte
        {std::wstring(1, wchar_t{0xE9}), "\xC3\xA9"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(TerminalText(text), shown);
    }
}

TEST(VerdictLine, NamesEveryFailingChannelLimitAndValue)
{
    TestRules rules;
    // A window of 1 means the single report at At(1) completes the measurement.
    rules.window = 1;
    for (ChannelLimits& c : rules.limits.channels) {
        c.minRssi = -50;
        c.requireStereo = true;
    }
    UnitSession unit(Unit("127.20.0.7"), rules, At(0));
    unit.OnInfo(Info(L"SN\n7"), At(0.1));
    QualityReport report = Quality(1, 1, -45);
    // Channels are indexed from 0 but named from 1, so index 2 is reported as ch3 and index 3 as
    // ch4. As the verdict shows, channels left at -45 pass the -50 limit.
    report.channels[2].rssiSum = -61;
    report.channels[3].stereo = {L"0", true};
    unit.OnQuality(report, At(1));
    // The newline in the unit id is escaped and makes the verdict a protocol fault, with each
    // channel fault following it.
    EXPECT_EQ(VerdictLine(unit),
              "127.20.0.7 SN SN\\x0A7: PROTOCOL FAULT: unit id: not printable ASCII; ch3 min-rssi -50: measured -61; "
              "ch4 require-stereo: measured 0");

    UnitSession silent(Unit("127.20.0.8"), rules, At(0));
    // At 9 s with no dev_info, the unit is past the 5 s limit the verdict names.
    silent.OnClock(At(9));
    EXPECT_EQ(VerdictLine(silent), "127.20.0.8 (no dev_info): SILENT: no dev_info within 5 s");

    UnitSession stopped(Unit("127.20.0.9"), rules, At(0));
    stopped.OnInfo(Info(L"9"), At(0.1));
    stopped.OnQuality(Quality(1, 1, -60), At(1));
    stopped.MarkInterrupted();
    // Interruption comes first, then every channel's failed limit, because all four measured -60.
    EXPECT_EQ(VerdictLine(stopped),
              "127.20.0.9 SN 9: FAIL: run interrupted; ch1 min-rssi -50: measured -60; "
              "ch2 min-rssi -50: measured -60; ch3 min-rssi -50: measured -60; "
              "ch4 min-rssi -50: measured -60");
}

TEST(EventLine, OneLinePerEventWithoutEscapeCodes)
{
    UnitSession unit(Unit(), TestRules{}, At(0));
    unit.OnInfo(Info(L"odd\x1b"), At(0.1));
    unit.OnQuality(Quality(3, 10, -41, 29), At(1));
    const auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
    EXPECT_EQ(EventLine(unit, Change::Answered, when),
              "2023-11-14T22:13:20.123Z 127.20.0.1 answered: SN odd\\x1B, Firmware Version: 1.2.3");
    EXPECT_EQ(EventLine(unit, Change::Report, when),
              "2023-11-14T22:13:20.123Z 127.20.0.1 report 1, windows 3 of 10: RSSI -41 -41 -41 -41, "
              "SNR 29 29 29 29");
}

// Visible width: code points outside escape codes.
std::size_t Shown(const std::string& line)
{
    // Counts code points that are not inside escape codes. An escape is skipped up to its final
    // letter: m for colour, K and J for clearing, F for moving up.
    std::size_t width = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\x1b') {
            i = line.find_first_of("mKJF", i);
            continue;
        }
        // UTF-8 continuation bytes have the form 10xxxxxx and are not counted. The two bytes of é
        // therefore give a width of 1.
        width += (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    }
    return width;
}

TEST(TableLines, WorstUnitsFirstWhatFitsShownTheRestCounted)
{
    TestRules rules;
    rules.window = 4;
    rules.limits.channels[1].minSnr = 25;
    std::vector<UnitSession> units;
    for (int i = 1; i <= 4; ++i) {
        units.emplace_back(Unit("127.20.0." + std::to_string(i)), rules, At(0));
    }
    units[0].OnInfo(Info(), At(0.1));
    units[0].OnFrequencies(Freq(98500), At(0.2));
    units[0].OnQuality(Quality(2, 4, -40, 20), At(4));
    units[1].OnInfo(Info(L"\u00DCn\u00EFt-\u20AC"), At(0.1));
    for (int n = 1; n <= 4; ++n) {
        units[1].OnQuality(Quality(n, 4, -40, 20), At(n));
    }
    units[3].OnClock(At(6));  // never answered: silent

    // Fourteen rows fit a header, two five-line units and the count line: 1 + 10 + 1 = 12, fewer
    // than 14.
    const auto lines = TableLines(units, At(4.2), {14, 100});  // room for two units and the count
    ASSERT_EQ(lines.size(), 1u + 2 * 5 + 1) << testing::PrintToString(lines);
    EXPECT_NE(lines[1].find("127.20.0.4  (no dev_info)"), std::string::npos)
        << "silent first: " << testing::PrintToString(lines);
    EXPECT_NE(lines[6].find("127.20.0.2  SN"), std::string::npos) << "failing next: " << lines[6];
    // Its unit id is not printable ASCII: the verdict would be a protocol fault, and so is its state.
    EXPECT_NE(lines[6].find("protocol fault [##########]"), std::string::npos) << lines[6];
    // lines[6] is unit 2's first row. lines[8] carries the SNR of 20, which breaks the min-snr of
    // 25 set on channel index 1.
    EXPECT_NE(lines[8].find("20!"), std::string::npos) << "channel 2's SNR is marked: " << lines[8];
    EXPECT_EQ(lines[7].find('!'), std::string::npos) << lines[7];
    // Units 1 and 3 did not fit. Unit 3 has not answered yet and unit 1 is partway through its
    // window of 4, so they are counted.
    EXPECT_EQ(lines.back().rfind("... 2 more units: 1 waiting, 1 measuring", 0), 0u) << lines.back();

    // Narrow: every line cut to the width, a colour cut short still ended.
    for (const int columns : {60, 30, 12}) {
        SCOPED_TRACE(columns);
        for (const std::string& line : TableLines(units, At(4.2), {40, columns})) {
            // Each line must stay at least one column short of the terminal width.
            EXPECT_LE(Shown(line), static_cast<std::size_t>(columns - 1)) << line;
            const std::size_t red = line.rfind("\x1b[31m");
            // A red code that is cut short must still be followed by a reset, so the colour does
            // not bleed into later lines.
            EXPECT_TRUE(red == std::string::npos || line.find("\x1b[0m", red) != std::string::npos) << line;
        }
    }
    // Short: never more lines than the terminal has rows.
    for (const int rows : {2, 5, 7}) {
        SCOPED_TRACE(rows);
        const auto few = TableLines(units, At(4.2), {rows, 80});
        // Even with 2 rows, a single line is left, and it is the count line.
        EXPECT_LT(few.size(), static_cast<std::size_t>(rows));
        EXPECT_EQ(few.back().rfind("... ", 0), 0u) << few.back();
    }
}

TEST(LiveTable, EachFrameReplacesTheLast)
{
    LiveTable table;
    EXPECT_EQ(table.Redraw({"a", "b"}), "a\x1b[K\nb\x1b[K\n\x1b[J");
    // The cursor moves up as many lines as the previous frame drew: 2 here and 1 next. Clearing to
    // the end of each line and below the frame removes what the longer frame left.
    EXPECT_EQ(table.Redraw({"c"}), "\x1b[2Fc\x1b[K\n\x1b[J");
    EXPECT_EQ(table.Redraw({"d"}), "\x1b[1Fd\x1b[K\n\x1b[J");
}

}  // namespace
}  // namespace qm462::watch
