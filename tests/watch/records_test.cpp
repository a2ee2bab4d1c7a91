// The records: UTF-8 from wide unit texts, RFC 4180 quoting, UTC time stamps.

#include <gtest/gtest.h>

#include "watch/csv_records.hpp"
#include "watch/utf8.hpp"

namespace qm462::watch {
namespace {

using namespace std::chrono;

// The cases run from ASCII and the empty text through one-, two- and three-byte code points to
// unpaired surrogates and an embedded NUL. Each lone surrogate, 0xD800 or 0xDC00, must become the
// three bytes of U+FFFD. The 'a' after 0xDC00 must come through unchanged, so only the bad unit is
// replaced and the rest of the text is kept.
TEST(Utf8, EveryWideTextBecomesValidUtf8)
{
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    const Case cases[] = {
        {L"QM462-00017", "QM462-00017"},
        {L"", ""},
        {std::wstring(1, wchar_t{0xE9}), "\xC3\xA9"},  // a Latin-1 byte from the unit
        {std::wstring(1, wchar_t{0xFF}), "\xC3\xBF"},
        {std::wstring(1, wchar_t{0x7F}), "\x7F"},
        {std::wstring(1, wchar_t{0x20AC}), "\xE2\x82\xAC"},  // what cp1252's 0x80 reads as on Windows
        {std::wstring(1, wchar_t{0xD800}), "\xEF\xBF\xBD"},  // a lone surrogate
        {std::wstring{wchar_t{0xDC00}, L'a'},
         "\xEF\xBF\xBD"
         "a"},
        {std::wstring(1, wchar_t{0}), std::string(1, '\0')},
    };
    for (const Case& c : cases) {
        // Printing the expected bytes names the failing case, since texts made of single control
        // or non-ASCII units look alike in a plain failure message.
        SCOPED_TRACE(testing::PrintToString(c.utf8));
        EXPECT_EQ(Utf8(c.wide), c.utf8);
    }
}

// In these cases only a comma, a double quote, LF or CR makes a field quoted; a backslash and
// leading or trailing blanks stay bare. Each inner quote is doubled inside the enclosing quotes,
// so a lone quote character comes out as four.
TEST(CsvField, QuotesOnlyWhatNeedsItAndDoublesQuotes)
{
    const std::pair<std::string, std::string> cases[] = {
        {"QM462-00017", "QM462-00017"},
        {"", ""},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"back\\slash", "back\\slash"},
        {" blank ", " blank "},
    };
    for (const auto& [text, field] : cases) {
        EXPECT_EQ(CsvField(text), field) << text;
    }
}

// Sets every field at once: a serial that needs quoting and quote doubling and also holds raw
// multi-byte and control bytes, a mean with a fraction, and quality texts that are empty or
// quoted. 1700000000123 ms is the instant that IsoUtc renders below as 2023-11-14T22:13:20.123Z.
Record OddRecord()
{
    Record record;
    record.time = system_clock::time_point(milliseconds(1700000000123));
    record.address = "127.20.0.9";
    record.serial = "a,\"b\"\\\n\xC3\xA9\x01";
    record.firmware = L"Firmware Version: 1.2.3-PR";
    record.channel = 3;
    record.freq = L"98.5";
    record.quality.rssiSample = -41;
    record.quality.rssiMean = -40.5;
    record.quality.snrSample = 29;
    record.quality.snrMean = 30;
    record.quality.multipath = {L"1", true};
    // An empty text that is present still gives an empty cell, seen as ",1,," between multipath
    // and pilot in the expected line.
    record.quality.valid = {L"", true};
    record.quality.pilot = {L"\"yes\"", true};
    record.quality.stereo = {L"0", true};
    record.quality.windowFull = true;
    return record;
}

// An apostrophe goes in front of text that starts with =, +, -, @ or a tab, unless the whole text
// reads as a number: "-75", "+3" and "98.5" stay as they are, while a lone "-" is no number and
// gets one. CsvLine applies this before CSV quoting, so the serial first gains its apostrophe and
// is then wrapped with its quotes doubled.
TEST(CsvField, UnitTextsThatASpreadsheetWouldRunStayText)
{
    const std::pair<std::string, std::string> cases[] = {
        {"=1+1", "'=1+1"}, {"+SUM(A1)", "'+SUM(A1)"},
        {"-2+3", "'-2+3"}, {"@cmd", "'@cmd"},
        {"\tx", "'\tx"},   {"-75", "-75"},  // a number stays a number
        {"+3", "+3"},      {"98.5", "98.5"},
        {"-", "'-"},       {"QM462-00017", "QM462-00017"},
        {"", ""},
    };
    for (const auto& [text, safe] : cases) {
        EXPECT_EQ(SpreadsheetSafe(text), safe) << text;
    }
    Record record;
    record.serial = "=HYPERLINK(\"x\",\"y\")";
    record.quality.multipath = {L"-3", true};
    const std::string line = CsvLine(record);
    EXPECT_NE(line.find(",\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\","), std::string::npos) << line;
    // Multipath "-3" is a number, so it reaches the line bare, with no apostrophe.
    EXPECT_NE(line.find(",-3,"), std::string::npos) << line;
}

// The header names fifteen columns and ends in CRLF, and the data line keeps the same order.
// Integer fields print with no decimals, the mean -40.5 keeps its fraction, and windowFull prints
// as "true".
TEST(CsvRecords, HeaderAndLineHoldTheFieldsInOrder)
{
    EXPECT_EQ(CsvHeaderLine(),
              "time,address,serial,firmware,channel,freq_mhz,rssi_sample,rssi_mean,snr_sample,"
              "snr_mean,multipath,valid,pilot,stereo,window_full\r\n");
    EXPECT_EQ(CsvLine(OddRecord()),
              "2023-11-14T22:13:20.123Z,127.20.0.9,\"a,\"\"b\"\"\\\n\xC3\xA9\x01\",Firmware Version: 1.2.3-PR,3,"
              "98.5,-41,-40.5,29,30,1,,\"\"\"yes\"\"\",0,true\r\n");
}

// An empty freq and two reset optionals each give an empty cell, so three cells in a row are
// blank. The mean -40/3 prints with 17 significant digits, -13.333333333333334, not in a shortened
// form.
TEST(Records, ValuesThatWereNotCleanAreEmptyCells)
{
    Record record = OddRecord();
    record.freq.clear();
    record.quality.rssiSample.reset();
    record.quality.rssiMean.reset();
    record.quality.snrMean = -40.0 / 3;
    EXPECT_EQ(CsvLine(record),
              "2023-11-14T22:13:20.123Z,127.20.0.9,\"a,\"\"b\"\"\\\n\xC3\xA9\x01\",Firmware Version: 1.2.3-PR,3,"
              ",,,29,-13.333333333333334,1,,\"\"\"yes\"\"\",0,true\r\n");
}

// Besides the epoch, the cases cover a leap day and -1 ms. -1 ms must fall on the last millisecond
// of the previous day, not be cut toward zero to 00:00:00.000 or shown as a negative millisecond.
TEST(IsoUtc, MillisecondsInUtc)
{
    const std::pair<long long, std::string> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1700000000123, "2023-11-14T22:13:20.123Z"},
        {951782400999, "2000-02-29T00:00:00.999Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    for (const auto& [millis, text] : cases) {
        EXPECT_EQ(IsoUtc(system_clock::time_point(milliseconds(millis))), text);
    }
}

}  // namespace
}  // namespace qm462::watch
