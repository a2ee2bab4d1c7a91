// What the pane shows of the replies, handed directly to an open, idle link
// whose address is set.
#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "link_fixture.hpp"

namespace qm462::test {
namespace {

// Each test drives the link through HandleDatagram on the test's own thread, so the display can be
// read right after each call; kNobody is both the set address and each datagram's sender, so every
// datagram counts as the unit's.
class Handlers : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(Opened(link.Open()));
        ASSERT_TRUE(link.SetAddress(kNobody, 10));
    }

    // Channels 1 to 4 hold the per-channel fields; channel 0 holds the two device information
    // lines.
    std::array<std::wstring, 4> Channels(int control)
    {
        return {display.Text(1, control), display.Text(2, control), display.Text(3, control), display.Text(4, control)};
    }
    // As the receive loop hands on a datagram from the unit; the
    // acknowledgement goes to a loopback address where nothing listens.
    void Handle(std::wstring_view datagram) { link.HandleDatagram(Bytes(datagram), kNobody); }
    // Wraps comma-separated key lists into an fm_quality datagram with identifier 1.
    void Report(const std::wstring& lists) { Handle(LR"({"msg":"fm_quality","msg_id":1,)" + lists + L"}"); }

    static inline const std::uint32_t kNobody = platform::Ipv4Address(127, 1, 255, 250);
    RecordingDisplay display;
    TunerLink link{display};
};

TEST_F(Handlers, DeviceInformation)
{
    // A numeric or quoted unit_id both give the serial, the blank before "X" stays in the shown
    // text, and firmware given as text, beyond 32 bits or negative still yields a version line
    // with the suffix each case lists.
    const struct {
        const wchar_t* datagram;
        const wchar_t* line1;
        const wchar_t* line2;
    } cases[] = {
        {LR"({"msg":"dev_info","unit_id":"QM-17","firmware":10203})", L"SN: QM-17", L"Firmware Version: 0.1.20-D"},
        {LR"({"msg":"dev_info","unit_id":4711,"firmware":1020304})", L"SN: 4711", L"Firmware Version: 0.102.30-D"},
        {LR"({"msg":"dev_info","unit_id":"4711","firmware":10020030})", L"SN: 4711", L"Firmware Version: 1.2.3"},
        {LR"({"msg":"dev_info","firmware":"1.2.3"})", L"SN: ", L"Firmware Version: 0.0.0-PR"},
        {LR"({"msg":"dev_info","firmware":99999999999})", L"SN: ", L"Firmware Version: 214.748.364-D"},
        {LR"({"msg":"dev_info","firmware":-11})", L"SN: ", L"Firmware Version: 0.0.-1-D"},
        {LR"({"msg":"dev_info","unit_id": "X"})", L"SN:  X", L"Firmware Version: 0.0.0"},
    };
    // Each case rewrites both lines, so a field a reply lacks is blanked rather than left over
    // from the case before.
    for (const auto& c : cases) {
        Handle(c.datagram);
        EXPECT_EQ(display.Text(0, IDC_INFO1), c.line1);
        EXPECT_EQ(display.Text(0, IDC_INFO2), c.line2);
    }
}

TEST_F(Handlers, Frequencies)
{
    using Texts = std::array<std::wstring, 4>;
    // Kilohertz are shown as megahertz with one decimal, rounded: 98.5 is 0.0985 MHz and shows
    // 0.1, -87460 shows -87.5; an empty or non-numeric item shows 0.0, as does every channel when
    // the key is missing, and a fifth item is not shown.
    const struct {
        const wchar_t* datagram;
        Texts shown;
    } cases[] = {
        {LR"({"freq":[98500,87500,108000,"104300"]})", {L"98.5", L"87.5", L"108.0", L"104.3"}},
        {LR"({"freq":[98.5,87500]})", {L"0.1", L"87.5", L"0.0", L"0.0"}},
        {LR"({"freq":[1,2,3,4,99000]})", {L"0.0", L"0.0", L"0.0", L"0.0"}},
        {LR"({"freq":[ 98500,x,,-87460]})", {L"98.5", L"0.0", L"0.0", L"-87.5"}},
        {LR"({"msg":"fm_freq"})", {L"0.0", L"0.0", L"0.0", L"0.0"}},
    };
    for (const auto& c : cases) {
        // Inserts "msg":"fm_freq" after each case's opening brace; substr(1) drops that brace.
        Handle(LR"({"msg":"fm_freq",)" + std::wstring(c.datagram).substr(1));
        EXPECT_EQ(Channels(IDC_FREQ), c.shown) << testing::PrintToString(std::wstring(c.datagram));
    }
}

TEST_F(Handlers, QualityShowsMeansAndItems)
{
    Report(
        LR"("rssi":[-40,-52,-61,-75],"snr":[30,31,12.7,x],"multipath":[0, 1,2,3],"valid":[1,0,1,1],)"
        LR"("pilot":[1,1,0,1],"stereo":["on","off","on","on","extra"])");
    // Text items are shown as written, so the blank in " 1" stays; SNR 12.7 is cut to 12, "x"
    // shows 0, and the fifth stereo item is dropped.
    EXPECT_EQ(Channels(IDC_RSSI), (std::array<std::wstring, 4>{L"-40", L"-52", L"-61", L"-75"}));
    EXPECT_EQ(Channels(IDC_SNR), (std::array<std::wstring, 4>{L"30", L"31", L"12", L"0"}));
    EXPECT_EQ(Channels(IDC_MP), (std::array<std::wstring, 4>{L"0", L" 1", L"2", L"3"}));
    EXPECT_EQ(Channels(IDC_VALID), (std::array<std::wstring, 4>{L"1", L"0", L"1", L"1"}));
    EXPECT_EQ(Channels(IDC_PILOT), (std::array<std::wstring, 4>{L"1", L"1", L"0", L"1"}));
    EXPECT_EQ(Channels(IDC_STEREO), (std::array<std::wstring, 4>{L"on", L"off", L"on", L"on"}));

    // RSSI channel 4: (-75 + 0) / 2 = -37.5 shows -37; channel 3: (-61 + -40) / 2 = -50.5 shows
    // -50, both cut toward zero.
    Report(LR"("rssi":[-42,-53,-40],"snr":[31])");
    // Truncated means; a missing item is the sample 0; a missing key empties the text fields.
    EXPECT_EQ(Channels(IDC_RSSI), (std::array<std::wstring, 4>{L"-41", L"-52", L"-50", L"-37"}));
    // SNR channel 2: (31 + 0) / 2 = 15.5 shows 15.
    EXPECT_EQ(Channels(IDC_SNR), (std::array<std::wstring, 4>{L"30", L"15", L"6", L"0"}));
    EXPECT_EQ(Channels(IDC_STEREO), (std::array<std::wstring, 4>{L"", L"", L"", L""}));
}

TEST_F(Handlers, EveryQualityReportReachesTheConsumerAsValues)
{
    // A window of two reports, so the second report fills it and sets windowFull on every channel.
    WindowCommand(link, L"2");
    const std::wstring first =
        LR"({"msg":"fm_quality","msg_id":1,"rssi":[-40,-52,7,"x"],"snr":[30,31,12.7],)"
        LR"("multipath":[1,2,3,4],"valid":[1,0,1,1],"pilot":["p",1,0,1],"stereo":[1,1,1,0]})";
    Handle(first);
    Report(LR"("rssi":[-41,-52,8,9],"snr":[31])");
    const std::vector<QualityReport> reports = display.Reports();
    ASSERT_EQ(reports.size(), 2u);
    // Each report keeps the bytes of the datagram it came from.
    EXPECT_EQ(reports[0].datagram, Bytes(first));

    const ChannelQuality& a = reports[0].channels[0];
    EXPECT_EQ(a.rssiSample, (IntegerItem{-40, ItemFlaw::None}));
    EXPECT_EQ(a.rssiMean, -40);
    EXPECT_EQ(a.rssiSum, -40);
    EXPECT_EQ(a.snrSample, (IntegerItem{30, ItemFlaw::None}));
    // Each flawed item still yields a value: 12.7 becomes 12 marked Fraction, "x" becomes 0 marked
    // NotANumber, and the fourth SNR, absent from a three-item list, 0 marked Missing.
    EXPECT_EQ(reports[0].channels[2].snrSample, (IntegerItem{12, ItemFlaw::Fraction}));
    EXPECT_EQ(reports[0].channels[3].rssiSample, (IntegerItem{0, ItemFlaw::NotANumber}));
    EXPECT_EQ(reports[0].channels[3].snrSample, (IntegerItem{0, ItemFlaw::Missing}));
    // Pilot and stereo keep any text as written, a number included; a report without the key gives
    // an empty text with false.
    EXPECT_EQ(reports[0].channels[0].pilot, (TextItem{L"p", true}));
    EXPECT_EQ(reports[0].channels[3].stereo, (TextItem{L"0", true}));
    EXPECT_EQ(reports[0].samples, 1);
    EXPECT_EQ(reports[0].window, 2);
    EXPECT_FALSE(reports[0].channels[0].windowFull);

    const ChannelQuality& b = reports[1].channels[0];
    EXPECT_EQ(b.rssiSample.value, -41);
    EXPECT_EQ(b.rssiMean, -40);  // truncated toward zero, as shown
    EXPECT_EQ(b.rssiSum, -81);   // the exact mean is -40.5
    EXPECT_DOUBLE_EQ(ExactMean(b.rssiSum, reports[1].samples), -40.5);
    // Channel 2's SNR: 31 plus the missing item's 0 is 31, mean 15.
    EXPECT_EQ(reports[1].channels[1].snrMean, 15);
    EXPECT_EQ(reports[1].channels[1].snrSum, 31);
    EXPECT_EQ(b.stereo, (TextItem{L"", false}));
    EXPECT_EQ(reports[1].samples, 2);
    for (const ChannelQuality& channel : reports[1].channels) {
        EXPECT_TRUE(channel.windowFull);
    }
}

TEST_F(Handlers, FrequenciesReachTheConsumerInKilohertzAsRead)
{
    // The consumer gets kilohertz as read, with a flaw per item: blanks inside quotes are
    // accepted, 1e999 saturates to HUGE_VAL, and 98.5x keeps 98.5 but is marked TrailingText.
    Handle(LR"({"msg":"fm_freq","freq":[98550.4," 87500 ",1e999,98.5x]})");
    Handle(LR"({"msg":"fm_freq","freq":[104300,,"abc"]})");
    const std::vector<Frequencies> replies = display.FrequencyReplies();
    ASSERT_EQ(replies.size(), 2u);
    using Items = std::array<NumberItem, 4>;
    EXPECT_EQ(replies[0].kilohertz,
              (Items{NumberItem{98550.4, ItemFlaw::None}, NumberItem{87500, ItemFlaw::None},
                     NumberItem{HUGE_VAL, ItemFlaw::Saturated}, NumberItem{98.5, ItemFlaw::TrailingText}}));
    EXPECT_EQ(replies[1].kilohertz, (Items{NumberItem{104300, ItemFlaw::None}, NumberItem{0, ItemFlaw::NotANumber},
                                           NumberItem{0, ItemFlaw::NotANumber}, NumberItem{0, ItemFlaw::Missing}}));
    EXPECT_EQ(display.Text(1, IDC_FREQ), L"104.3");
    Handle(LR"({"msg":"fm_freq","freq":[98550.4]})");
    // The display rounds 98550.4 kHz to 98.6 MHz while the consumer keeps the exact value.
    EXPECT_EQ(display.Text(1, IDC_FREQ), L"98.6");
}

TEST_F(Handlers, MarkerAfterExactlyNReportsAndRemovedByTheWindowCommand)
{
    const auto labels = [&](int channel) {
        return std::make_pair(display.Text(channel, IDC_RSSI_LABEL), display.Text(channel, IDC_SNR_LABEL));
    };
    const std::pair<std::wstring, std::wstring> marked{L">RSSI<", L">SNR<"};
    const std::pair<std::wstring, std::wstring> plain{L"RSSI", L"SNR"};

    // The default window is ten reports: nine leave the labels plain and the tenth marks every
    // channel.
    for (int i = 1; i <= 9; ++i) {
        Report(LR"("rssi":[1,1,1,1])");
    }
    EXPECT_EQ(labels(1), plain);
    Report(LR"("rssi":[1,1,1,1])");
    for (int ch = 1; ch <= 4; ++ch) {
        EXPECT_EQ(labels(ch), marked);
    }
    const std::size_t writes = display.WriteCount();
    Report(LR"("rssi":[1,1,1,1])");
    EXPECT_EQ(display.WriteCount(), writes);  // the 11th report changes nothing shown

    // A refused length changes nothing; an accepted one takes the marker away at once.
    EXPECT_NE(WindowCommand(link, L"601"), L"");
    EXPECT_EQ(labels(2), marked);
    EXPECT_EQ(WindowCommand(link, L"2"), L"");
    for (int ch = 1; ch <= 4; ++ch) {
        EXPECT_EQ(labels(ch), plain);
    }
    // Labels of channels whose flag is clear are not written again.
    const std::size_t beforeSecondCommand = display.WriteCount();
    WindowCommand(link, L"2");
    EXPECT_EQ(display.WriteCount(), beforeSecondCommand);

    // The accepted command restarted the window, so this report is shown alone and the next fills
    // the window of two and marks the labels.
    Report(LR"("rssi":[7,7,7,7])");
    EXPECT_EQ(display.Text(1, IDC_RSSI), L"7");  // the new sample alone
    EXPECT_EQ(labels(1), plain);
    Report(LR"("rssi":[8,8,8,8])");
    EXPECT_EQ(labels(1), marked);
}

}  // namespace
}  // namespace qm462::test
