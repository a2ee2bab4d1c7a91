// The link under change and fault: an address command or a window command
// in the middle of a flood, a consumer that throws, a second opening.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <stdexcept>
#include <thread>

#include "link_fixture.hpp"

namespace qm462::test {
namespace {

std::string MarkedReport(int msgId, const char* mark)
{
    const std::string m = std::string("\"") + mark + "\"";
    return R"({"msg":"fm_quality","msg_id":)" + std::to_string(msgId) + R"(,"rssi":[-40,-50,-60,-70],"multipath":[)" +
           m + "," + m + "," + m + "," + m + "]}";
}

// A unit that has learnt the link's port and floods it with reports until the returned thread goes.
std::jthread Flood(FakeUnit& unit, const char* mark)
{
    const platform::Ipv4Endpoint link = unit.LastRequester();
    return std::jthread([&unit, link, mark](std::stop_token stop) {
        for (int i = 0; !stop.stop_requested(); ++i) {
            unit.SendTo(MarkedReport(i, mark), link);
            if (i % 8 == 0) {
                std::this_thread::sleep_for(50us);
            }
        }
    });
}

template <class Done>
bool WaitFor(Done done, std::chrono::milliseconds timeout = 5s)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

TEST(LinkChange, AfterTheAddressCommandNothingOfThePreviousUnitArrives)
{
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        RecordingDisplay display;
        FakeUnit a(NextUnitAddress());
        FakeUnit b(NextUnitAddress());
        TunerLink link(display);
        ASSERT_TRUE(Opened(link.Open()));
        ASSERT_TRUE(link.SetAddress(a.Address(), 3));
        link.PollTick();
        ASSERT_TRUE(a.Receive());
        std::optional<std::jthread> flood = Flood(a, "A");
        ASSERT_TRUE(WaitFor([&] { return display.Reports().size() >= 20; })) << "waited for reports of unit A";

        ASSERT_TRUE(link.SetAddress(b.Address(), 3));
        const std::size_t seenAtSwitch = display.Events().size();
        link.PollTick();
        ASSERT_TRUE(b.Receive()) << "unit B got no dev_find";
        // Sent again now and then: the flood may fill the link's socket.
        const auto seenB = [&] {
            const auto events = display.Events();
            return std::any_of(events.begin(), events.end(),
                               [](const LinkEvent& e) { return Contains(e.datagram, "\"B\""); });
        };
        for (int tries = 0; tries < 100 && !seenB(); ++tries) {
            b.Reply(MarkedReport(tries, "B"));
            WaitFor(seenB, 50ms);
        }
        flood.reset();
        ASSERT_TRUE(seenB()) << "waited for unit B's report";

        const std::vector<LinkEvent> events = display.Events();
        ASSERT_GE(events.size(), seenAtSwitch);
        // The command's own events, then unit B's report alone, taken into emptied windows.
        std::size_t i = seenAtSwitch;
        while (i > 0 && events[i - 1].kind != LinkEvent::Kind::Address) {
            --i;
        }
        ASSERT_GT(i, 0u);
        ASSERT_EQ(events[i - 1].address, b.Address());
        int reports = 0;
        for (; i < events.size(); ++i) {
            EXPECT_FALSE(Contains(events[i].datagram, "\"A\"")) << "a report of unit A after the address command";
            if (events[i].kind == LinkEvent::Kind::Quality) {
                EXPECT_EQ(events[i].samples, std::min(++reports, 3));
            }
        }
        EXPECT_GE(reports, 1);
        EXPECT_TRUE(display.WaitForText(1, IDC_MP, L"B"));
    }
}

// A consumer that takes its time over a report, as a busy one may: a report
// handed over apart from its window work would meet window commands here.
class SlowDisplay : public RecordingDisplay {
public:
    void QualityReceived(const QualityReport& report) override
    {
        std::this_thread::sleep_for(20us);
        RecordingDisplay::QualityReceived(report);
    }
};

TEST(LinkChange, AReportMadeBeforeAWindowCommandNeverReachesTheConsumerAfterIt)
{
    constexpr int kCommands = 1000;
    SlowDisplay display;
    FakeUnit unit(NextUnitAddress());
    TunerLink link(display);
    ASSERT_TRUE(Opened(link.Open()));
    ASSERT_TRUE(link.SetAddress(unit.Address(), 10));
    link.PollTick();
    ASSERT_TRUE(unit.Receive());
    {
        const std::jthread flood = Flood(unit, "x");
        ASSERT_TRUE(WaitFor([&] { return display.Reports().size() >= 10; })) << "waited for the flood";
        for (int n = 0; n < kCommands; ++n) {
            ASSERT_EQ(WindowCommand(link, std::to_wstring(1 + n % 2)), L"");
            std::this_thread::sleep_for(30us);
        }
    }
    link.Close();
    // In the order the consumer heard it, every report counts the samples
    // taken since the last reset, and only a full window is marked.
    const std::vector<LinkEvent> events = display.Events();
    int length = 10;
    int sinceReset = 0;
    int resets = 0;
    int reportsAfterAReset = 0;
    for (const LinkEvent& e : events) {
        if (e.kind == LinkEvent::Kind::Windows) {
            length = e.samples;
            sinceReset = 0;
            ++resets;
        } else if (e.kind == LinkEvent::Kind::Quality) {
            ++sinceReset;
            reportsAfterAReset += resets > 1 ? 1 : 0;
            ASSERT_EQ(e.samples, std::min(sinceReset, length)) << "a report of emptied windows";
            ASSERT_EQ(e.anyFull, sinceReset >= length) << "a full-window marker of emptied windows";
        }
    }
    EXPECT_EQ(resets, kCommands + 1);  // the address command's and the ones above
    EXPECT_GT(reportsAfterAReset, 0) << "no report came between the window commands";
}

// A consumer that fails on the report marked "boom", as on a lack of memory.
class FailingDisplay : public RecordingDisplay {
public:
    void QualityReceived(const QualityReport& report) override
    {
        if (Contains(report.datagram, "boom")) {
            throw std::runtime_error("no room for the report");
        }
        RecordingDisplay::QualityReceived(report);
    }
};

TEST(LinkFault, AnErrorEndsTheReceiveLoopAndLeavesALinkThatTakesCommands)
{
    FailingDisplay display;
    FakeUnit unit(NextUnitAddress());
    TunerLink link(display);
    ASSERT_TRUE(Opened(link.Open()));
    ASSERT_TRUE(link.SetAddress(unit.Address(), 10));
    link.PollTick();
    ASSERT_TRUE(unit.Receive());
    unit.Reply(MarkedReport(1, "ok"));
    ASSERT_TRUE(unit.Receive());
    ASSERT_TRUE(display.WaitForText(1, IDC_MP, L"ok"));

    unit.Reply(MarkedReport(2, "boom"));
    ASSERT_TRUE(unit.Receive());  // acknowledged before it was handled
    ASSERT_TRUE(WaitFor([&] { return !link.IsReceiving(); })) << "waited for the receive loop to end";
    EXPECT_EQ(display.Failures(), std::vector<std::string>{"no room for the report"});

    // Nothing goes out that could not be acknowledged; the commands still work.
    link.PollTick();
    link.PollTick();
    unit.Reply(MarkedReport(3, "late"));
    EXPECT_FALSE(unit.Receive(100ms));
    EXPECT_TRUE(link.SetWindow(5));
    EXPECT_EQ(link.WindowCapacity(), 5);
    EXPECT_TRUE(link.SetAddress(unit.Address(), 7));
    EXPECT_EQ(display.Text(1, IDC_MP), L"ok");
    const auto start = std::chrono::steady_clock::now();
    link.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
}

TEST(LinkFault, ASecondOpeningIsRefusedAndTheFirstGoesOn)
{
    LinkTest t;
    const TunerLink::OpenResult again = t.link.Open();
    EXPECT_TRUE(again.refused);
    EXPECT_FALSE(again.socketError);
    // One receive thread, one acknowledgement.
    const auto ack = t.SendAndAck(R"({"msg":"fm_freq","msg_id":5,"freq":[98500]})");
    ASSERT_TRUE(ack);
    EXPECT_EQ(AckMsgId(ack->text), 5);
    EXPECT_FALSE(t.unit.Receive(100ms));
    EXPECT_TRUE(t.display.WaitForText(1, IDC_FREQ, L"98.5"));
}

TEST(LinkFault, TheWindowsOutliveClosing)
{
    RecordingDisplay display;
    TunerLink link(display);
    const std::uint32_t nobody = platform::Ipv4Address(127, 1, 255, 249);
    ASSERT_TRUE(Opened(link.Open()));
    ASSERT_TRUE(link.SetAddress(nobody, 2));
    link.Close();
    // A reply handed over after closing still finds its windows.
    link.HandleDatagram(Bytes(LR"({"msg":"fm_quality","rssi":[-40,-41,-42,-43]})"), nobody);
    ASSERT_EQ(display.Reports().size(), 1u);
    EXPECT_EQ(display.Reports()[0].channels[3].rssiMean, -43);
    EXPECT_EQ(link.WindowCapacity(), 2);
    EXPECT_TRUE(link.SetWindow(3));
}

}  // namespace
}  // namespace qm462::test
