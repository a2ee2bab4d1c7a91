// Races between the GUI thread and the receive thread, with a GUI thread as
// slow as Wine's: the receive thread must never wait for it.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>

#include "link_fixture.hpp"

namespace qm462::test {
namespace {

constexpr auto kWriteTime = 5ms;

// The tuner pane's view model and GUI thread, slowed down: each control text
// that changes takes 5 ms to write. It takes the view on every notice, or when asked.
class SlowGui : public LinkConsumer, private TunerView::Owner {
public:
    void UnitInfoReceived(const UnitInfo& info) override { m_view.UnitInfoReceived(info); }
    void FrequenciesReceived(const Frequencies& frequencies) override { m_view.FrequenciesReceived(frequencies); }
    void QualityReceived(const QualityReport& report) override
    {
        m_view.QualityReceived(report);
        ++m_reports;
    }
    void WindowsReset(std::int32_t length) override { m_view.WindowsReset(length); }
    void RepliesTaken() override { m_view.RepliesTaken(); }

    bool ViewChanged() override
    {
        {
            std::lock_guard lock(m_mutex);
            m_noticed = true;
        }
        m_notice.notify_all();
        return true;
    }
    void LinkFailed(std::string_view) override {}

    // One step of the GUI thread: take the view and write what changed.
    void Show(TunerLink& /*link*/)
    {
        const PaneView next = m_view.TakeView();
        ForEachChangedControl(Shown(), next, [](const ControlText&) { std::this_thread::sleep_for(kWriteTime); });
        std::lock_guard lock(m_mutex);
        m_shown = next;
    }
    // Runs the GUI thread until the returned object goes.
    std::jthread Run(TunerLink& link)
    {
        return std::jthread([this, &link](std::stop_token stop) {
            while (!stop.stop_requested()) {
                {
                    std::unique_lock lock(m_mutex);
                    if (!m_notice.wait_for(lock, 10ms, [&] { return m_noticed; })) {
                        continue;
                    }
                    m_noticed = false;
                }
                Show(link);
            }
        });
    }
    PaneView Shown()
    {
        std::lock_guard lock(m_mutex);
        return m_shown;
    }
    int Reports() const { return m_reports.load(); }
    bool WaitForReports(int count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (m_reports.load() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        return m_reports.load() == count;
    }

private:
    TunerView m_view{*this};
    std::mutex m_mutex;
    std::condition_variable m_notice;
    bool m_noticed = false;
    PaneView m_shown;
    std::atomic<int> m_reports{0};
};

std::string Report(int msgId, const char* multipath = "0,0,0,0")
{
    return R"({"msg":"fm_quality","msg_id":)" + std::to_string(msgId) +
           R"(,"rssi":[-40,-50,-60,-70],"snr":[30,20,10,0],"multipath":[)" + multipath +
           R"(],"valid":[1,1,1,1],"pilot":[1,1,1,1],"stereo":[1,1,1,1]})";
}

// A link on a slow GUI whose unit has learnt the link's port.
struct SlowLink {
    SlowLink() : unit(NextUnitAddress()), link(gui)
    {
        EXPECT_TRUE(Opened(link.Open()));
        EXPECT_EQ(AddressCommand(link, unit.AddressText(), L"10"), L"");
        link.PollTick();
        EXPECT_TRUE(unit.Receive());
        // Room for every acknowledgement of a flood, however late it is read.
        const int bytes = 8 << 20;
        setsockopt(static_cast<int>(unit.NativeHandle()), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    }
    SlowGui gui;
    FakeUnit unit;
    TunerLink link;
};

using Clock = std::chrono::steady_clock;

// The unit sends a report every `gap` until the returned thread goes.
std::jthread Flood(SlowLink& s, std::chrono::microseconds gap)
{
    return std::jthread([&s, gap](std::stop_token stop) {
        const platform::Ipv4Endpoint link = s.unit.LastRequester();
        for (int i = 0; !stop.stop_requested(); ++i) {
            s.unit.SendTo(Report(i), link);
            std::this_thread::sleep_for(gap);
        }
    });
}

TEST(LinkStress, DatagramRightBehindAReportIsAcknowledgedAtOnce)
{
    SlowLink s;
    const std::jthread gui = s.gui.Run(s.link);
    std::vector<Clock::duration> delays;
    for (int i = 0; i < 20; ++i) {
        // Vary the report so that the GUI thread has texts to write.
        s.unit.Reply(Report(2 * i, i % 2 ? "1,1,1,1" : "2,2,2,2"));
        const auto sent = Clock::now();
        s.unit.Reply(R"({"msg":"fm_freq","msg_id":)" + std::to_string(2 * i + 1) + "}");
        for (int acks = 0; acks < 2; ++acks) {
            const auto ack = s.unit.Receive();
            ASSERT_TRUE(ack);
            if (AckMsgId(ack->text) == 2 * i + 1) {
                delays.push_back(Clock::now() - sent);
            }
        }
        std::this_thread::sleep_for(20ms);  // the GUI thread is still writing
    }
    ASSERT_EQ(delays.size(), 20u);
    std::sort(delays.begin(), delays.end());
    // A GUI-bound receive thread would need 5 ms per changed text here.
    EXPECT_LT(delays[10], 2ms);
    EXPECT_LT(delays.back(), 50ms);
}

TEST(LinkStress, FloodIsAcknowledgedOnceEachAndTheViewEndsAtTheLastReport)
{
    constexpr int kFlood = 20'000;
    SlowLink s;
    std::vector<std::int32_t> ownIds;
    std::set<std::int32_t> acknowledged;
    int doubles = 0;
    std::atomic<bool> endTaken{false};
    {
        const std::jthread gui = s.gui.Run(s.link);
        std::thread collector([&] {
            while (const auto ack = s.unit.Receive(500ms)) {
                ownIds.push_back(MsgId(ack->text));
                doubles += acknowledged.insert(AckMsgId(ack->text)).second ? 0 : 1;
                endTaken = endTaken || AckMsgId(ack->text) > kFlood;
            }
        });
        const platform::Ipv4Endpoint link = s.unit.LastRequester();
        for (int i = 1; i <= kFlood; ++i) {
            s.unit.SendTo(Report(i), link);
            if (i % 50 == 0) {
                std::this_thread::sleep_for(1ms);  // a fast unit, not a socket overrun
            }
        }
        // The last report, right behind the flood: sent again (with a new
        // identifier) while the full socket may have lost it.
        for (int id = kFlood + 1; !endTaken && id <= kFlood + 40; ++id) {
            s.unit.SendTo(Report(id, "\"end1\",\"end2\",\"end3\",\"end4\""), link);
            std::this_thread::sleep_for(50ms);
        }
        collector.join();
    }
    EXPECT_EQ(doubles, 0);
    // Every report that the link took was acknowledged, with gap-free identifiers.
    EXPECT_EQ(static_cast<int>(acknowledged.size()), s.gui.Reports());
    // How many the socket could hold depends on the machine's load; exactness does not.
    EXPECT_GT(s.gui.Reports(), 1000);
    RecordProperty("reports_taken", s.gui.Reports());
    std::sort(ownIds.begin(), ownIds.end());
    for (std::size_t i = 0; i < ownIds.size(); ++i) {
        ASSERT_EQ(ownIds[i], static_cast<std::int32_t>(i) + 2);
    }
    // The view shows the last report after the GUI's last step.
    ASSERT_TRUE(endTaken);
    s.gui.Show(s.link);
    const PaneView view = s.gui.Shown();
    for (int channel = 0; channel < kChannelCount; ++channel) {
        EXPECT_EQ(view.channels[channel][Field::Multipath], L"end" + std::to_wstring(channel + 1));
        EXPECT_EQ(view.channels[channel][Field::Rssi], std::to_wstring(-40 - 10 * channel));
        EXPECT_TRUE(view.channels[channel].windowFull);
    }
}

TEST(LinkStress, WindowCommandsDuringAFloodLeaveLabelsEqualToFlags)
{
    SlowLink s;
    std::optional<std::jthread> flood = Flood(s, 200us);
    // This thread is the GUI thread: commands and view steps interleave.
    for (int n = 0; n < 60; ++n) {
        const int length = 1 + n % 3;
        ASSERT_EQ(WindowCommand(s.link, std::to_wstring(length)), L"");
        s.gui.Show(s.link);
    }
    flood.reset();
    // The acknowledgement goes out before the handler runs: wait until every
    // acknowledged report has also been handled.
    int acknowledged = 0;
    while (s.unit.Receive(100ms)) {
        ++acknowledged;
    }
    ASSERT_TRUE(s.gui.WaitForReports(acknowledged));

    ASSERT_EQ(WindowCommand(s.link, L"3"), L"");
    s.gui.Show(s.link);
    for (const ChannelView& channel : s.gui.Shown().channels) {
        EXPECT_FALSE(channel.windowFull);
    }
    // Every channel shows the marker again after exactly three reports.
    for (int i = 0; i < 3; ++i) {
        s.unit.Reply(Report(100 + i));
        ASSERT_TRUE(s.unit.Receive());
        ASSERT_TRUE(s.gui.WaitForReports(++acknowledged));
        s.gui.Show(s.link);
        for (const ChannelView& channel : s.gui.Shown().channels) {
            EXPECT_EQ(channel.windowFull, i == 2) << "report " << i;
        }
    }
}

TEST(LinkStress, ClosingDuringAFloodReturnsWithoutTheGuiThread)
{
    for (int round = 0; round < 10; ++round) {
        SlowLink s;  // no GUI thread runs: nobody ever takes the view
        const std::jthread flood = Flood(s, 100us);
        std::this_thread::sleep_for(30ms);
        const auto start = Clock::now();
        s.link.Close();
        EXPECT_LT(Clock::now() - start, 50ms);
    }
}

TEST(LinkStress, IdentifiersStayUniqueAndGapFreeWhenTicksAndAcknowledgementsRace)
{
    LinkTest t;  // the dev_find took 1
    constexpr int kTicks = 600;
    constexpr int kReplies = 600;

    std::vector<std::int32_t> ids;
    const platform::Ipv4Endpoint to = t.unit.LastRequester();  // before the collector's reads change it
    std::thread collector([&] {
        while (ids.size() < kTicks + kReplies) {
            const auto d = t.unit.Receive(2s);
            if (!d)
                break;
            ids.push_back(MsgId(d->text));
        }
    });
    std::thread replies([&] {
        for (int i = 0; i < kReplies; ++i) {
            t.unit.SendTo(R"({"msg":"noise","msg_id":1})", to);
            std::this_thread::sleep_for(100us);
        }
    });
    for (int i = 0; i < kTicks; ++i) {
        t.link.PollTick();
        std::this_thread::sleep_for(100us);
    }
    replies.join();
    collector.join();

    EXPECT_EQ(t.link.Sends().failed, 0u) << "the link's own sends failed";
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kTicks + kReplies));
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(ids[i], static_cast<std::int32_t>(i) + 2);
    }
}

}  // namespace
}  // namespace qm462::test
