// What a test of the unit asks of the link beyond the monitor's conversation:
// "dev_find" until identified, quality reports only as answers, and a word on
// every datagram of the unit that was taken for no reply.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "link_fixture.hpp"

namespace qm462::test {
namespace {

class Recorder : public LinkConsumer {
public:
    void UnitInfoReceived(const UnitInfo&) override { Add("info"); }
    void FrequenciesReceived(const Frequencies&) override { Add("freq"); }
    void QualityReceived(const QualityReport&) override { Add("quality"); }
    void ReplyNotTaken(NotTaken why) override { Add(std::string(NotTakenText(why))); }

    // Waits until `count` calls came; returns them all.
    std::vector<std::string> WaitFor(std::size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, 2s, [&] { return m_calls.size() >= count; });
        return m_calls;
    }

private:
    void Add(std::string call)
    {
        const std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(call));
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_calls;
};

struct OptionsTest {
    explicit OptionsTest(LinkOptions options) : unit(NextUnitAddress())
    {
        link.SetOptions(options);
        EXPECT_TRUE(Opened(link.Open()));
        EXPECT_TRUE(link.SetAddress(unit.Address(), 10));
    }
    ~OptionsTest() { link.Close(); }

    // One poll tick; the kind of request the unit got.
    std::string Tick()
    {
        link.PollTick();
        const auto request = unit.Receive();
        return request ? Kind(request->text) : "nothing";
    }
    // Sends from the unit; the kind of what came back ("nothing" without an acknowledgement).
    std::string Send(std::string_view text)
    {
        unit.Reply(text);
        const auto ack = unit.Receive(300ms);
        return ack ? Kind(ack->text) : "nothing";
    }

    Recorder consumer;
    FakeUnit unit;
    TunerLink link{consumer};
};

constexpr std::string_view kInfo = R"({"msg":"dev_info","msg_id":7,"unit_id":"QM-1","firmware":10203})";
constexpr std::string_view kReport = R"({"msg":"fm_quality","msg_id":8,"rssi":[-40,-40,-40,-40]})";

TEST(LinkOptions, ResendFindAsksUntilIdentifiedThenPolls)
{
    OptionsTest t({.resendFind = true});
    EXPECT_EQ(t.Tick(), "dev_find");
    EXPECT_EQ(t.Tick(), "dev_find");  // the first was lost, or the unit was not on yet
    EXPECT_EQ(t.Tick(), "dev_find");
    EXPECT_EQ(t.Send(kInfo), "ack");
    EXPECT_EQ(t.consumer.WaitFor(1), std::vector<std::string>{"info"});
    EXPECT_EQ(t.Tick(), "get_fm_quality");
    EXPECT_EQ(t.Tick(), "get_fm_freq");

    // A new address is a new unit: asked for until it answers.
    EXPECT_TRUE(t.link.SetAddress(std::nullopt, 10));
    EXPECT_EQ(t.Tick(), "dev_find");
    EXPECT_EQ(t.Tick(), "dev_find");
}

TEST(LinkOptions, WithoutThemTheMonitorsConversationStaysAsItWas)
{
    OptionsTest t({});
    EXPECT_EQ(t.Tick(), "dev_find");
    EXPECT_EQ(t.Tick(), "get_fm_quality");  // dev_find once, answered or not
    // A report nobody asked for still fills the windows, as the monitor shows it.
    EXPECT_EQ(t.Send(kReport), "ack");
    EXPECT_EQ(t.Send(kReport), "ack");
    EXPECT_EQ(t.consumer.WaitFor(2), (std::vector<std::string>{"quality", "quality"}));
}

TEST(LinkOptions, AskedReportsOnlyTakesOneReportPerRequest)
{
    OptionsTest t({.askedReportsOnly = true});
    EXPECT_EQ(t.Tick(), "dev_find");
    EXPECT_EQ(t.Send(kReport), "ack");  // before any request: acknowledged, not taken
    EXPECT_EQ(t.Tick(), "get_fm_quality");
    EXPECT_EQ(t.Send(kReport), "ack");
    EXPECT_EQ(t.Send(kReport), "ack");  // a second answer to one request
    EXPECT_EQ(t.Tick(), "get_fm_freq");
    EXPECT_EQ(t.Tick(), "get_fm_quality");
    EXPECT_EQ(t.Send(kReport), "ack");
    EXPECT_EQ(t.consumer.WaitFor(4), (std::vector<std::string>{"unasked", "quality", "unasked", "quality"}));
}

TEST(LinkOptions, DatagramsTakenForNoReplyAreToldWithTheirReason)
{
    struct Case {
        const char* name;
        std::string datagram;
        std::string answer;  // what the unit gets back
        std::vector<std::string> told;
    };
    const std::string padding(kMaxDatagram, ' ');
    const Case cases[] = {
        {"kind with a blank", R"({"msg":"fm_quality ","msg_id":9})", "ack", {"unknown message kind"}},
        {"no kind", R"({"msg_id":9})", "ack", {"unknown message kind"}},
        {"too long", R"({"msg":"dev_info","msg_id":9,"unit_id":"QM-1",)" + padding + "}", "nothing", {"too long"}},
        {"zero byte after the fields", std::string(kInfo) + std::string(1, '\0') + "x", "ack", {"zero byte", "info"}},
        {"the unit's own ack", R"({"msg":"ack","msg_id":9,"ack_msg_id":1})", "nothing", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OptionsTest t({});
        EXPECT_EQ(t.Tick(), "dev_find");
        EXPECT_EQ(t.Send(c.datagram), c.answer);
        // A reply the link does take, as a marker that everything before it was told.
        EXPECT_EQ(t.Send(R"({"msg":"fm_freq","msg_id":10})"), "ack");
        std::vector<std::string> expected = c.told;
        expected.push_back("freq");
        EXPECT_EQ(t.consumer.WaitFor(expected.size()), expected);
    }
}

}  // namespace
}  // namespace qm462::test
