// /events: a change in the live rows reaches every open stream in time as
// one event with a larger id, holding only the units that changed; a client
// that comes back having missed nothing waits for the next, one that missed
// a little gets the changes at once, one that missed much (or saw another
// run of the board) the whole state; quiet streams get heartbeats; streams
// past the cap are told the board is busy and when to try again.

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/write.hpp>

#include "board_fixture.hpp"

namespace qm462::board::test {
namespace {

using namespace std::chrono;
using nlohmann::json;

class EventsTest : public BoardTest {};

bool HoldsUnit(const SseEvent& event, const std::string& unitId)
{
    const json state = json::parse(event.data);
    for (const json& unit : state.at("units")) {
        if (unit.at("unitId") == unitId) {
            return true;
        }
    }
    return false;
}

// The next event that holds the unit, within the time.
std::optional<SseEvent> EventWith(EventStream& stream, const std::string& unitId, milliseconds within)
{
    const auto until = steady_clock::now() + within;
    while (steady_clock::now() < until) {
        auto event = stream.Next(duration_cast<milliseconds>(until - steady_clock::now()));
        if (event && HoldsUnit(*event, unitId)) {
            return event;
        }
    }
    return std::nullopt;
}

TEST_P(EventsTest, AChangeReachesEveryStreamInTimeWithALargerId)
{
    Serve();
    EventStream first(Server());
    EventStream second(Server());
    ASSERT_EQ(first.Status(), 200u);
    const auto initial = first.Next(seconds{2});
    ASSERT_TRUE(initial && initial->id);
    EXPECT_EQ(json::parse(initial->data).at("units").size(), 0u);
    ASSERT_TRUE(second.Next(seconds{2}));

    for (int n = 1; n <= 3; ++n) {
        const std::string unitId = "QM462-" + std::to_string(n);
        const auto put = steady_clock::now();
        results::PutLive(Writer().Db(), RunningUnit(n, "192.168.1.2" + std::to_string(n), unitId));
        const auto seen = EventWith(first, unitId, EventDeadline());
        const auto took = duration_cast<milliseconds>(steady_clock::now() - put);
        ASSERT_TRUE(seen) << unitId << " not seen within " << EventDeadline().count() << " ms";
        EXPECT_GT(*seen->id, *initial->id);
        RecordProperty("event_ms_" + std::to_string(n), static_cast<int>(took.count()));
        const auto other = EventWith(second, unitId, EventDeadline());
        ASSERT_TRUE(other);
        EXPECT_EQ(other->id, seen->id);  // one change, one event for all
        EXPECT_EQ(other->data, seen->data);
    }
}

std::vector<std::string> UnitIds(const SseEvent& event)
{
    std::vector<std::string> ids;
    const json state = json::parse(event.data);
    for (const json& unit : state.at("units")) {
        ids.push_back(unit.at("unitId").get<std::string>());
    }
    return ids;
}

TEST_P(EventsTest, AfterTheWholeStateEachEventHoldsOnlyTheUnitsThatChanged)
{
    Serve();
    results::PutLive(Writer().Db(), RunningUnit(1, "192.168.1.21", "QM462-1"));
    results::PutLive(Writer().Db(), RunningUnit(2, "192.168.1.22", "QM462-2"));
    EventStream stream(Server());
    const auto whole = EventWith(stream, "QM462-2", seconds{2});
    ASSERT_TRUE(whole);
    if (whole->type.empty()) {
        EXPECT_EQ(UnitIds(*whole), (std::vector<std::string>{"QM462-1", "QM462-2"}));
    }
    results::LiveUnit changed = RunningUnit(2, "192.168.1.22", "QM462-2");
    changed.reports = 4;
    changed.state = "measuring 4 of 10";
    results::PutLive(Writer().Db(), changed);
    const auto event = stream.Next(EventDeadline());
    ASSERT_TRUE(event);
    EXPECT_EQ(event->type, "change");
    EXPECT_EQ(UnitIds(*event), std::vector<std::string>{"QM462-2"}) << event->data;
    EXPECT_EQ(json::parse(event->data).at("units").at(0).at("reports"), 4);
    EXPECT_EQ(json::parse(event->data).at("gone").size(), 0u);
}

TEST_P(EventsTest, AReturningClientGetsWhatItMissedAtOnceAndNothingIfNothing)
{
    Serve();
    results::PutLive(Writer().Db(), RunningUnit(1, "192.168.1.21", "QM462-1"));
    std::uint64_t latest = 0;
    {
        EventStream stream(Server());
        const auto event = EventWith(stream, "QM462-1", seconds{2});
        ASSERT_TRUE(event && event->id);
        latest = *event->id;
    }
    {
        EventStream upToDate(Server(), latest);
        EXPECT_EQ(upToDate.Status(), 200u);
        EXPECT_FALSE(upToDate.Next(milliseconds{700})) << "an up-to-date client was sent the state again";
    }
    results::PutLive(Writer().Db(), RunningUnit(2, "192.168.1.22", "QM462-2"));
    std::this_thread::sleep_for(EventDeadline());  // the change is published while no one listens

    const auto asked = steady_clock::now();
    EventStream behind(Server(), latest);
    const auto event = behind.Next(milliseconds{300});
    ASSERT_TRUE(event) << "a client that missed a change was not sent it at once";
    EXPECT_LT(steady_clock::now() - asked, milliseconds{300});
    EXPECT_GT(*event->id, latest);
    EXPECT_EQ(event->type, "change");
    EXPECT_EQ(UnitIds(*event), std::vector<std::string>{"QM462-2"});

    // Ids of another run of the board, older or newer, name no state of this one.
    for (const std::uint64_t other : {std::uint64_t{1}, latest - 1000, latest + 1000000}) {
        SCOPED_TRACE(other);
        EventStream stranger(Server(), other);
        const auto state = stranger.Next(milliseconds{300});
        ASSERT_TRUE(state);
        EXPECT_EQ(state->type, "");
        EXPECT_EQ(UnitIds(*state), (std::vector<std::string>{"QM462-1", "QM462-2"}));
    }
}

TEST_P(EventsTest, AStreamPastTheCapIsToldBusyAndWhenToRetryAndAClosedStreamFreesItsPlace)
{
    BoardOptions options;
    options.maxEventStreams = 3;
    Serve(options);
    std::vector<std::unique_ptr<EventStream>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<EventStream>(Server()));
        EXPECT_EQ(streams.back()->Status(), 200u);
    }
    // A browser gives up on a stream answered other than 200: this one retries.
    EventStream refused(Server());
    EXPECT_EQ(refused.Status(), 200u);
    const auto busy = refused.Next(seconds{2});
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->type, "busy");
    EXPECT_GT(busy->retry.value_or(0), 0u);
    EXPECT_EQ(json::parse(busy->data).at("retryMs"), *busy->retry);
    EXPECT_FALSE(refused.Next(seconds{2}));
    EXPECT_TRUE(refused.Ended());
    EXPECT_EQ(Get(Server(), "/api/live").status, 200u);  // other requests go on

    streams.front()->Close();
    const bool freed = results::test::WaitFor(
        [&] {
        EventStream again(Server());
        const auto first = again.Next(seconds{1});
        return first && first->type != "busy";
        },
        seconds{3});
    EXPECT_TRUE(freed);
}

TEST_P(EventsTest, ALastEventIdInTheQueryCountsAsTheHeaderDoes)
{
    Serve();
    results::PutLive(Writer().Db(), RunningUnit(1, "192.168.1.21", "QM462-1"));
    std::uint64_t latest = 0;
    {
        EventStream stream(Server());
        const auto event = EventWith(stream, "QM462-1", seconds{2});
        ASSERT_TRUE(event && event->id);
        latest = *event->id;
    }
    EventStream upToDate(Server(), std::nullopt, "/events?lastEventId=" + std::to_string(latest));
    EXPECT_FALSE(upToDate.Next(milliseconds{700})) << "an up-to-date client was sent the state again";
    results::PutLive(Writer().Db(), RunningUnit(2, "192.168.1.22", "QM462-2"));
    const auto change = upToDate.Next(EventDeadline());
    ASSERT_TRUE(change);
    EXPECT_EQ(change->type, "change");
    // The header, sent by a browser reconnecting by itself, is the later word.
    EventStream both(Server(), std::uint64_t{1}, "/events?lastEventId=" + std::to_string(*change->id));
    const auto whole = both.Next(milliseconds{500});
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->type, "");
}

TEST_P(EventsTest, QuietStreamsGetHeartbeats)
{
    BoardOptions options;
    options.sse.heartbeat = milliseconds{200};
    Serve(options);
    EventStream stream(Server());
    ASSERT_TRUE(stream.Next(seconds{2}));
    EXPECT_TRUE(stream.CommentWithin(seconds{1}));
}

TEST_P(EventsTest, AStalledStreamHoldsUpNoOther)
{
    BoardOptions options;
    options.sse.stalled = milliseconds{500};
    Serve(options);
    // A client that asks for events and never reads them, with a small window.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket stalled(io);
    stalled.open(boost::asio::ip::tcp::v4());
    stalled.set_option(boost::asio::socket_base::receive_buffer_size(4096));
    stalled.connect(Server());
    boost::asio::write(stalled, boost::asio::buffer(std::string("GET /events HTTP/1.1\r\nHost: b\r\n\r\n")));
    EventStream reader(Server());
    ASSERT_TRUE(reader.Next(seconds{2}));

    // Large states, changed fast: far more than the stalled client's buffers
    // hold, while the other client reads as it should.
    std::promise<steady_clock::time_point> lastPut;
    std::thread writer([this, &lastPut] {
        results::LiveUnit unit = RunningUnit(1, "192.168.1.21", "QM462-big");
        for (int n = 0; n < 40; ++n) {
            unit.state = std::string(200000, static_cast<char>('a' + n % 26));
            results::PutLive(Writer().Db(), unit);
            std::this_thread::sleep_for(milliseconds{50});
        }
        unit.unitId = "QM462-last";
        results::PutLive(Writer().Db(), unit);
        lastPut.set_value(steady_clock::now());
    });
    const auto last = EventWith(reader, "QM462-last", seconds{30});
    const auto seen = steady_clock::now();
    writer.join();
    EXPECT_TRUE(last);
    EXPECT_LE(seen - lastPut.get_future().get(), EventDeadline());
}

INSTANTIATE_TEST_SUITE_P(Backends, EventsTest, testing::Values(Backend::Sqlite, Backend::Postgres),
                         results::test::BackendName);

}  // namespace
}  // namespace qm462::board::test
