// Races between the GUI thread and the receive thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

#include "link_fixture.hpp"

namespace qm462::test {
namespace {

// A display that behaves like controls of a GUI thread: a write from another
// thread blocks until the GUI thread applies it, which it does only while it
// pumps. A GUI-thread wait that does not pump would deadlock here.
class GuiThreadDisplay : public LinkDisplay, public GuiWait {
public:
    void SetTunerText(int controlId, const std::wstring& text) override { Write(0, controlId, text); }
    void SetChannelText(int channel, int controlId, const std::wstring& text) override
    {
        Write(channel, controlId, text);
    }
    // Like PeekMessage under Wine: it goes on delivering sent messages for as
    // long as they keep arriving, so a wait that counts on it returning while
    // other links flood never gets to look at what it waits for.
    void WaitBriefly() override { PumpUntilQuiet(1ms); }

    // Applies the writes that arrive within `timeout`.
    void Pump(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_mutex);
        m_arrived.wait_for(lock, timeout, [&] { return !m_queue.empty(); });
        while (!m_queue.empty()) {
            Pending* p = m_queue.front();
            m_queue.pop_front();
            m_texts[{p->channel, p->control}] = p->text;
            p->done = true;
        }
        m_applied.notify_all();
    }
    // Pumps until no write has come for `quiet`.
    void PumpUntilQuiet(std::chrono::milliseconds quiet = 50ms)
    {
        for (;;) {
            std::unique_lock lock(m_mutex);
            if (!m_arrived.wait_for(lock, quiet, [&] { return !m_queue.empty(); })) {
                return;
            }
            lock.unlock();
            Pump(0ms);
        }
    }
    std::wstring Text(int channel, int control)
    {
        std::lock_guard lock(m_mutex);
        return m_texts[{channel, control}];
    }

private:
    struct Pending {
        int channel;
        int control;
        const std::wstring& text;
        bool done = false;
    };

    void Write(int channel, int control, const std::wstring& text)
    {
        std::unique_lock lock(m_mutex);
        if (std::this_thread::get_id() == m_guiThread) {
            m_texts[{channel, control}] = text;
            return;
        }
        Pending pending{channel, control, text};
        m_queue.push_back(&pending);
        m_arrived.notify_all();
        m_applied.wait(lock, [&] { return pending.done; });
    }

    const std::thread::id m_guiThread = std::this_thread::get_id();
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    std::condition_variable m_applied;
    std::deque<Pending*> m_queue;
    std::map<std::pair<int, int>, std::wstring> m_texts;
};

constexpr char kReport[] =
    R"({"msg":"fm_quality","msg_id":1,"rssi":[-40,-50,-60,-70],"snr":[30,20,10,0],)"
    R"("multipath":[0,0,0,0],"valid":[1,1,1,1],"pilot":[1,1,1,1],"stereo":[1,1,1,1]})";

// A GUI-thread link whose unit has learnt its port.
struct GuiLink {
    GuiLink() : GuiLink(ownDisplay) {}
    explicit GuiLink(GuiThreadDisplay& display) : display(display), unit(NextUnitAddress()), link(display, display)
    {
        EXPECT_EQ(link.Open(), L"");
        EXPECT_EQ(link.SetAddress(unit.AddressText(), L"10"), L"");
        link.PollTick();
        EXPECT_TRUE(unit.Receive());
    }
    GuiThreadDisplay ownDisplay;
    GuiThreadDisplay& display;
    FakeUnit unit;
    TunerLink link;
};

// Sends reports at about `rate` per second until stopped.
class Flood {
public:
    Flood(FakeUnit& unit, int rate) : m_thread([this, &unit, rate] {
        const auto step = std::chrono::microseconds(1'000'000 / rate);
        auto next = std::chrono::steady_clock::now();
        const platform::Ipv4Endpoint to = unit.LastRequester();
        while (!m_stop.load()) {
            unit.SendTo(kReport, to);
            next += step;
            std::this_thread::sleep_until(next);
        }
    })
    {
    }
    ~Flood() { Stop(); }
    void Stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(LinkStress, IdentifiersStayUniqueAndGapFreeWhenTicksAndAcknowledgementsRace)
{
    LinkTest t;  // the dev_find took 1
    constexpr int kTicks = 600;
    constexpr int kReplies = 600;

    std::vector<std::int32_t> ids;
    std::thread collector([&] {
        while (ids.size() < kTicks + kReplies) {
            const auto d = t.unit.Receive(2s);
            if (!d) break;
            ids.push_back(MsgId(d->text));
        }
    });
    std::thread replies([&] {
        const platform::Ipv4Endpoint to = t.unit.LastRequester();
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

    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kTicks + kReplies));
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        ASSERT_EQ(ids[i], static_cast<std::int32_t>(i) + 2);
    }
}

TEST(LinkStress, WindowCommandsDuringAFloodNeverHangAndLabelsEndUpRight)
{
    GuiLink g;
    {
        Flood flood(g.unit, 5000);
        const auto end = std::chrono::steady_clock::now() + 1s;
        int n = 0;
        while (std::chrono::steady_clock::now() < end) {
            EXPECT_EQ(g.link.SetWindow(std::to_wstring(1 + n++ % 3)), L"");
            g.display.Pump(0ms);
        }
        EXPECT_GT(n, 20);
    }
    // Quiet for longer than the loop's longest pause after a datagram, so the
    // reports still queued in the socket have all been taken.
    g.display.PumpUntilQuiet(300ms);

    // Now nothing arrives: after a command no channel may show the marker...
    ASSERT_EQ(g.link.SetWindow(L"3"), L"");
    for (int ch = 1; ch <= 4; ++ch) {
        EXPECT_NE(g.display.Text(ch, control::kRssiLabel), L">RSSI<") << ch;
        EXPECT_NE(g.display.Text(ch, control::kSnrLabel), L">SNR<") << ch;
    }
    // ...and every channel shows it again after exactly three reports.
    for (int i = 0; i < 3; ++i) {
        g.unit.Reply(kReport);
        ASSERT_TRUE(g.unit.Receive());  // its acknowledgement
        g.display.PumpUntilQuiet(150ms);
        for (int ch = 1; ch <= 4; ++ch) {
            EXPECT_EQ(g.display.Text(ch, control::kRssiLabel) == L">RSSI<", i == 2) << "report " << i << " ch " << ch;
        }
    }
}

TEST(LinkStress, ClosingDuringAFloodFinishesPromptly)
{
    for (int round = 0; round < 10; ++round) {
        GuiLink g;
        Flood flood(g.unit, 5000);
        std::this_thread::sleep_for(30ms);
        const auto start = std::chrono::steady_clock::now();
        g.link.Close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    }
}

TEST(LinkStress, TwoFloodedLinksOnOneGuiThreadNeitherBlockCommandsNorClosing)
{
    GuiThreadDisplay display;
    GuiLink a(display);
    GuiLink b(display);
    Flood floodA(a.unit, 5000);
    Flood floodB(b.unit, 5000);
    std::this_thread::sleep_for(30ms);
    // The window command must not need the GUI thread to come back from
    // applying the other link's writes.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(a.link.SetWindow(L"2"), L"");
        display.Pump(0ms);
    }
    const auto start = std::chrono::steady_clock::now();
    a.link.RequestStop();
    b.link.RequestStop();
    a.link.Close();
    b.link.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

}  // namespace
}  // namespace qm462::test

namespace qm462::test {
namespace {

// Each write takes a millisecond, as a cross-thread write may under Wine.
class SlowDisplay : public RecordingDisplay {
public:
    void SetChannelText(int channel, int controlId, const std::wstring& text) override
    {
        std::this_thread::sleep_for(1ms);
        RecordingDisplay::SetChannelText(channel, controlId, text);
    }
};

TEST(LinkStress, FloodedLinkLeavesTheGuiThreadMostOfItsTime)
{
    SlowDisplay display;
    FakeUnit unit(NextUnitAddress());
    TunerLink link(display, display);
    ASSERT_EQ(link.Open(), L"");
    link.SetAddress(unit.AddressText(), L"10");
    link.PollTick();
    ASSERT_TRUE(unit.Receive());
    {
        Flood flood(unit, 1000);
        std::this_thread::sleep_for(1s);
        const auto start = std::chrono::steady_clock::now();
        link.Close();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    }
    // A report takes 24 writes, so at least 24 ms of the GUI thread; taking
    // them back to back would show about 40 a second. Paced, the loop leaves
    // three times that much to the GUI thread.
    const std::size_t reports = display.WriteCount() / 24;
    EXPECT_GE(reports, 5u);
    EXPECT_LE(reports, 15u);
}

}  // namespace
}  // namespace qm462::test
