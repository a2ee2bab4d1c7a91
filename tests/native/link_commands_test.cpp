// The link's commands and poll tick, seen from a unit on loopback.
#include <gtest/gtest.h>

#include <system_error>

#include "link_fixture.hpp"

namespace qm462::test {
namespace {

// One counter numbers everything the link sends. dev_find takes 1 and its acknowledgement 2,
// get_fm_quality takes 3 and its acknowledgement 4, get_fm_freq takes 5 and its acknowledgement 6.
// Each acknowledgement carries the unit's msg_id in ack_msg_id.
TEST(LinkPolling, ConversationNumbersRequestsAndAcknowledgementsInOrder)
{
    RecordingDisplay display;
    FakeUnit unit(NextUnitAddress());
    TunerLink link(display);
    ASSERT_TRUE(Opened(link.Open()));
    ASSERT_EQ(AddressCommand(link, unit.AddressText(), L"10"), L"");

    // The first tick after an address command sends dev_find. Later ticks alternate between
    // get_fm_quality and get_fm_freq.
    link.PollTick();
    auto request = unit.Receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, R"({"msg":"dev_find","msg_id":1})");
    unit.Reply(R"({"msg":"dev_info","msg_id":100,"unit_id":"QM-1","firmware":10203})");
    auto ack = unit.Receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->text, R"({"msg":"ack","msg_id":2,"ack_msg_id":100})");

    link.PollTick();
    request = unit.Receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, R"({"msg":"get_fm_quality","msg_id":3})");
    unit.Reply(R"({"msg":"fm_quality","msg_id":101})");
    ack = unit.Receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->text, R"({"msg":"ack","msg_id":4,"ack_msg_id":101})");

    link.PollTick();
    request = unit.Receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, R"({"msg":"get_fm_freq","msg_id":5})");
    unit.Reply(R"({"msg":"fm_freq","msg_id":102})");
    ack = unit.Receive();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->text, R"({"msg":"ack","msg_id":6,"ack_msg_id":102})");

    // WaitForText takes the view first, so this checks that unit_id reached the pane's first info
    // line.
    EXPECT_TRUE(display.WaitForText(0, IDC_INFO1, L"SN: QM-1"));
    link.Close();
}

TEST(LinkPolling, NothingIsSentBeforeAnAddressIsSet)
{
    RecordingDisplay display;
    FakeUnit unit(NextUnitAddress());
    TunerLink link(display);
    ASSERT_TRUE(Opened(link.Open()));
    for (int i = 0; i < 3; ++i) {
        link.PollTick();
    }
    // With no address set, the ticks send nothing, so the unit's receive times out after 100ms.
    EXPECT_FALSE(unit.Receive(100ms));
    // The counter was not touched: the first request still carries 1.
    AddressCommand(link, unit.AddressText(), L"10");
    link.PollTick();
    const auto request = unit.Receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(MsgId(request->text), 1);
}

TEST(LinkPolling, NewAddressWhilePollingSendsOneFindThenTheDuePoll)
{
    // LinkTest has already spent identifier 1 on dev_find, so the first poll carries 2.
    LinkTest t;  // dev_find 1 done
    t.link.PollTick();
    auto request = t.unit.Receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, R"({"msg":"get_fm_quality","msg_id":2})");

    // Setting the same address again still counts as a new address. The next tick sends a fresh
    // dev_find (3), and the tick after that sends get_fm_freq, the poll that was due, rather than
    // starting again with quality.
    AddressCommand(t.link, t.unit.AddressText(), L"10");
    t.link.PollTick();
    request = t.unit.Receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, R"({"msg":"dev_find","msg_id":3})");
    t.link.PollTick();
    request = t.unit.Receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, R"({"msg":"get_fm_freq","msg_id":4})");
}

TEST(LinkPolling, AddressZeroSendsOneFindThenNothing)
{
    LinkTest t;
    AddressCommand(t.link, L"0.0.0.0", L"10");
    // The counter advances even though the find goes nowhere reachable. That is why the next find
    // to the unit carries 3, not 2.
    t.link.PollTick();  // the find goes to 0.0.0.0 and takes identifier 2
    t.link.PollTick();
    t.link.PollTick();
    EXPECT_FALSE(t.unit.Receive(100ms));

    AddressCommand(t.link, t.unit.AddressText(), L"10");
    t.link.PollTick();
    const auto request = t.unit.Receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->text, R"({"msg":"dev_find","msg_id":3})");
}

TEST(LinkPolling, TextThatIsNoAddressKeepsTheAddressThatWasSet)
{
    LinkTest t;
    // The texts are empty, three parts, a part above 255, a leading zero, a leading blank, and
    // letters. Each is read as no address; the link keeps the one LinkTest set and still sends
    // dev_find to it on the next tick.
    for (const wchar_t* text : {L"", L"1.2.3", L"1.2.3.256", L"01.2.3.4", L" 1.2.3.4", L"a.b.c.d"}) {
        AddressCommand(t.link, text, L"10");
        t.link.PollTick();
        const auto request = t.unit.Receive();
        ASSERT_TRUE(request) << testing::PrintToString(std::wstring(text));
        EXPECT_EQ(Kind(request->text), "dev_find");
    }
}

TEST(LinkCommands, AddressCommandEmptiesTheInfoLines)
{
    LinkTest t;
    // The info lines are filled first, so the command's emptying of them can be seen. Text takes
    // the view before it answers.
    auto ack = t.SendAndAck(R"({"msg":"dev_info","msg_id":1,"unit_id":"A","firmware":10})");
    ASSERT_TRUE(t.display.WaitForText(0, IDC_INFO2, L"Firmware Version: 0.0.1"));
    AddressCommand(t.link, t.unit.AddressText(), L"10");
    EXPECT_EQ(t.display.Text(0, IDC_INFO1), L"");
    EXPECT_EQ(t.display.Text(0, IDC_INFO2), L"");
}

TEST(LinkCommands, WindowTextsAcceptedAndRefused)
{
    const struct {
        const wchar_t* text;
        // Leading blanks and trailing non-digits are accepted, so " 42x" gives 42. Zero, 601,
        // negatives, empty text, letters and values beyond the int32 range are all refused.
        int capacity;  // 0: refused
    } cases[] = {
        {L"1", 1},  {L"600", 600}, {L" 42x", 42}, {L"30s", 30},       {L"0", 0},           {L"601", 0},
        {L"-5", 0}, {L"", 0},      {L"abc", 0},   {L"2147483648", 0}, {L"-2147483649", 0},
    };
    RecordingDisplay display;
    TunerLink link(display);
    ASSERT_TRUE(Opened(link.Open()));
    EXPECT_EQ(link.WindowCapacity(), 10);
    // A refused text leaves the capacity unchanged, so expected keeps the last accepted value,
    // starting from the default 10.
    int expected = 10;
    for (const auto& c : cases) {
        const std::wstring warning = WindowCommand(link, c.text);
        if (c.capacity == 0) {
            EXPECT_EQ(warning, L"Incorrect window. Must be 1 ... 600.") << testing::PrintToString(std::wstring(c.text));
        } else {
            EXPECT_EQ(warning, L"") << testing::PrintToString(std::wstring(c.text));
            expected = c.capacity;
        }
        EXPECT_EQ(link.WindowCapacity(), expected);
    }
}

TEST(LinkCommands, RefusedWindowInAddressCommandStillSetsTheAddress)
{
    LinkTest t;
    t.link.PollTick();
    ASSERT_TRUE(t.unit.Receive());
    // This puts one sample of -40 in each channel's window before the command.
    t.SendAndAck(R"({"msg":"fm_quality","msg_id":1,"rssi":[-40,-40,-40,-40]})");
    ASSERT_TRUE(t.display.WaitForText(1, IDC_STEREO, L""));

    // The window is refused with the warning, yet the address still takes effect, as the dev_find
    // on the next tick shows.
    EXPECT_EQ(AddressCommand(t.link, t.unit.AddressText(), L"abc"), L"Incorrect window. Must be 1 ... 600.");
    t.link.PollTick();
    const auto request = t.unit.Receive();
    ASSERT_TRUE(request);
    EXPECT_EQ(Kind(request->text), "dev_find");
    // The windows kept their sample: the mean of -40 and -50 is -45.
    t.SendAndAck(R"({"msg":"fm_quality","msg_id":2,"rssi":[-50,-50,-50,-50]})");
    EXPECT_TRUE(t.display.WaitForText(1, IDC_RSSI, L"-45"));
}

TEST(LinkOpening, FailedSocketIsReportedAndTheLinkIdles)
{
    RecordingDisplay display;
    // The socket factory fails, writing 10093 into its out-parameter and returning a default
    // UdpSocket. Open hands that number back in socketError.
    TunerLink link(display, [](int& error) {
        error = 10093;
        return platform::UdpSocket();
    });
    const TunerLink::OpenResult opened = link.Open();
    ASSERT_EQ(opened.socketError, 10093);
    EXPECT_EQ(SocketErrorText(*opened.socketError), L"UDP_socket() error: 10093\n");
    // Without a socket, commands still return no warning and ticks are harmless. Close must then
    // finish within 200ms.
    EXPECT_EQ(AddressCommand(link, L"127.1.255.1", L"10"), L"");
    link.PollTick();
    link.PollTick();
    EXPECT_EQ(WindowCommand(link, L"5"), L"");
    const auto start = std::chrono::steady_clock::now();
    link.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(LinkOpening, ThreadThatCannotStartLeavesALinkThatSendsNothing)
{
    RecordingDisplay display;
    FakeUnit unit(NextUnitAddress());
    // The thread factory throws as thread creation does when resources run out. Open still reports
    // neither refusal nor socket error, but IsReceiving stays false.
    TunerLink link(display, &platform::UdpSocket::Open, [](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    EXPECT_TRUE(Opened(link.Open()));  // nothing for the operator to read
    EXPECT_FALSE(link.IsReceiving());
    // The commands still work; no request goes out that could not be acknowledged.
    EXPECT_EQ(AddressCommand(link, unit.AddressText(), L"5"), L"");
    EXPECT_EQ(link.WindowCapacity(), 5);
    link.PollTick();
    link.PollTick();
    EXPECT_FALSE(unit.Receive(100ms));
    link.Close();
}

TEST(LinkOpening, CloseWithoutOpenAndTwiceIsHarmless)
{
    RecordingDisplay display;
    {
        // A link that was never opened can be closed, and closing a link twice is allowed.
        TunerLink link(display);
        link.Close();
    }
    TunerLink link(display);
    ASSERT_TRUE(Opened(link.Open()));
    link.Close();
    link.Close();
    // WriteCount takes the view first, so zero means no control text ever changed.
    EXPECT_EQ(display.WriteCount(), 0u);
}

}  // namespace
}  // namespace qm462::test
