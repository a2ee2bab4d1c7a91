// The board says how current its view is: a "health" event at least every
// second with the time the view was true, and what failed and since when;
// an SQLite file deleted or replaced is noticed within a second, said as
// such, and the path opened again (never made); PostgreSQL's listening
// connection lost is noticed within two seconds and mended.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "board_fixture.hpp"

namespace qm462::board::test {
namespace {

using namespace std::chrono;
using nlohmann::json;

// The fixture runs each test once per backend (through GetParam). Tests that concern only one
// backend skip themselves on the other.
class LiveHealthTest : public BoardTest {
protected:
    // The first health event that satisfies the condition, within the time.
    std::optional<json> HealthWhere(EventStream& stream, const std::function<bool(const json&)>& wanted,
                                    milliseconds within)
    {
        // All calls share one deadline. Each NextHealth call gets only the time left, so health
        // events that fail the condition are skipped without making the wait longer. Once the
        // deadline has passed, the result is nullopt.
        const auto until = steady_clock::now() + within;
        while (steady_clock::now() < until) {
            const auto event = stream.NextHealth(duration_cast<milliseconds>(until - steady_clock::now()));
            if (event && wanted(json::parse(event->data))) {
                return json::parse(event->data);
            }
        }
        return std::nullopt;
    }

    // at throws when the event has no "ok" field, so a health event without it fails the test
    // instead of counting as not ok.
    static bool Ok(const json& health) { return health.at("ok") == true; }
};

TEST_P(LiveHealthTest, AHealthEventComesEverySecondSayingTheViewIsCurrent)
{
    Serve();
    EventStream stream(Server());
    ASSERT_EQ(stream.Status(), 200u);
    std::optional<results::UtcTime> before;
    // Three events in a row, each within 1.3 s, show a heartbeat about every second with some
    // slack. Each asOf must lie within 2 s of now and must never go backward.
    for (int n = 0; n < 3; ++n) {
        const auto event = stream.NextHealth(milliseconds{1300});
        ASSERT_TRUE(event) << "no health event within 1.3 s";
        EXPECT_FALSE(event->id) << "a health event is not part of what a client resumes";
        const json health = json::parse(event->data);
        EXPECT_EQ(health.at("ok"), true) << health.dump();
        const auto asOf = results::ParseIsoUtc(health.at("asOf").get<std::string>());
        ASSERT_TRUE(asOf);
        EXPECT_LE(abs(*asOf - Now()), seconds{2}) << health.dump();
        if (before) {
            EXPECT_GE(*asOf, *before);
        }
        before = asOf;
    }
}

TEST_P(LiveHealthTest, ADeletedOrReplacedStoreFileIsNoticedAndThePathOpenedAgain)
{
    if (GetParam() != Backend::Sqlite) {
        GTEST_SKIP() << "a file of SQLite's";
    }
    Serve();
    const std::filesystem::path path = m_fresh->Target().location;
    // The row tagged OLD is in the original file, so the view can later be checked to hold the
    // replacing file's rows and none of these.
    results::PutLive(Writer().Db(), RunningUnit(1, "192.168.1.21", "QM462-OLD"));
    EventStream stream(Server());
    ASSERT_TRUE(HealthWhere(stream, Ok, seconds{2}));
    // As `rm results.sqlite*` does: a write-ahead log left at the path
    // would be taken for the next file's.
    m_writer.reset();
    // The empty suffix is the store file itself; it is moved last, after its -wal and -shm
    // companions.
    for (const char* suffix : {"-wal", "-shm", ""}) {
        std::filesystem::rename(path.string() + suffix, path.string() + suffix + ".gone");
    }
    const auto deleted = steady_clock::now();
    const auto missing = HealthWhere(
        stream, [](const json& h) { return h.value("problem", "") == "the store file is missing"; }, seconds{2});
    ASSERT_TRUE(missing) << "the deleted file went unnoticed";
    // The 1.2 s bound allows for the board's check about once a second plus some slack for
    // scheduling.
    EXPECT_LE(steady_clock::now() - deleted, milliseconds{1200});
    EXPECT_EQ(missing->at("ok"), false);
    // The reason must name the path that went missing.
    EXPECT_NE(missing->at("reason").get<std::string>().find(path.string()), std::string::npos);
    ASSERT_TRUE(missing->contains("since"));
    const HttpAnswer answer = Get(Server(), "/api/live");
    // While the file is missing, the API answers 503 and gives the same problem text as the health
    // event.
    EXPECT_EQ(answer.status, 503u);
    EXPECT_NE(answer.body.find("the store file is missing"), std::string::npos) << answer.body;
    // Opening the path again must not create an empty store there.
    EXPECT_FALSE(std::filesystem::exists(path)) << "the board made the file";

    // Another store's file moved to the path: its rows, its runs.
    results::test::FreshStore other(Backend::Sqlite);
    {
        const auto writer = other.Open();
        results::PutLive(writer->Db(), RunningUnit(2, "192.168.1.22", "QM462-NEW"));
        writer->Write(results::test::WholeRun(7, "QM462-NEW", Now() - minutes{1}, results::Outcome::Pass));
    }
    std::filesystem::rename(other.Target().location, path);
    const auto replaced = steady_clock::now();
    bool shown = false;
    // Non-health events are read for up to two seconds, at most 200 ms per read, until one holds
    // the new serial and not the old one.
    while (!shown && steady_clock::now() - replaced < seconds{2}) {
        const auto event = stream.Next(milliseconds{200});
        shown = event && event->data.find("QM462-NEW") != std::string::npos &&
                event->data.find("QM462-OLD") == std::string::npos;
    }
    ASSERT_TRUE(shown) << "the new file's rows never came";
    EXPECT_LE(steady_clock::now() - replaced, milliseconds{1200});
    EXPECT_TRUE(HealthWhere(stream, Ok, seconds{2}));
    const json yield = json::parse(Get(Server(), "/api/yield?period=today").body);
    // Exactly one run, the one written into the replacing file, shows that yields are now read
    // from that file.
    EXPECT_EQ(yield.at("total").at("runs"), 1) << yield.dump();

    // Replaced while the board has it open, without a gap.
    results::test::FreshStore third(Backend::Sqlite);
    {
        const auto writer = third.Open();
        results::PutLive(writer->Db(), RunningUnit(3, "192.168.1.23", "QM462-THIRD"));
    }
    // This time the path still exists when the new file lands on it, so there is no missing phase:
    // the board has to notice a swap of the file it has open.
    std::filesystem::rename(third.Target().location, path);
    const auto swapped = steady_clock::now();
    shown = false;
    while (!shown && steady_clock::now() - swapped < seconds{2}) {
        const auto event = stream.Next(milliseconds{200});
        shown = event && event->data.find("QM462-THIRD") != std::string::npos;
    }
    ASSERT_TRUE(shown) << "the replacing file's rows never came";
    EXPECT_LE(steady_clock::now() - swapped, seconds{1});
    // The third store holds no runs, so a yield of 0 shows the board dropped the second file.
    EXPECT_EQ(json::parse(Get(Server(), "/api/yield?period=today").body).at("total").at("runs"), 0);
}

TEST_P(LiveHealthTest, ALostPostgresConnectionIsNoticedWithinTwoSecondsAndMended)
{
    if (GetParam() != Backend::Postgres) {
        GTEST_SKIP() << "a connection of PostgreSQL's";
    }
    Serve();
    EventStream stream(Server());
    ASSERT_TRUE(HealthWhere(stream, Ok, seconds{2}));
    // As a stopped or killed server does: every connection ends (the
    // test's writer's too).
    const auto cut = steady_clock::now();
    // Every session on the test database is ended, except the admin query's own session.
    results::test::PostgresAdmin("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" +
                                 m_fresh->Database() + "' AND pid <> pg_backend_pid()");
    const auto lost = HealthWhere(
        stream, [](const json& h) { return !Ok(h); }, seconds{3});
    ASSERT_TRUE(lost) << "the lost connection went unnoticed";
    EXPECT_LE(steady_clock::now() - cut, seconds{2});
    EXPECT_EQ(lost->at("problem"), "the store is unreachable") << lost->dump();
    // The health events must turn ok again within 4 s, with no help from the test.
    ASSERT_TRUE(HealthWhere(stream, Ok, seconds{4})) << "never mended";
    // The test's writer lost its connection too, so it is opened again before it writes.
    m_writer = m_fresh->Open();
    results::PutLive(Writer().Db(), RunningUnit(1, "192.168.1.21", "QM462-AFTER"));
    bool shown = false;
    const auto put = steady_clock::now();
    // After the connection is mended, a new row must still come through as a change event.
    while (!shown && steady_clock::now() - put < EventDeadline()) {
        const auto event = stream.Next(milliseconds{200});
        shown = event && event->data.find("QM462-AFTER") != std::string::npos;
    }
    EXPECT_TRUE(shown) << "no change told after the connection was mended";
}

// Packets to the server's port dropped on loopback, as a server gone from
// the network is: no reset, no answer. Needs nft and the right to use it
// (the tests run as root in a network namespace of their own).
class SilentServer {
public:
    // One shell chain makes a table and an input-hook chain, then two rules that drop loopback TCP
    // to and from the port. m_ok is true only if every step of the && chain exits with 0.
    explicit SilentServer(const std::string& port)
        : m_ok(std::system(("nft add table inet qm462_silent && nft add chain inet qm462_silent in "
                            "'{ type filter hook input priority 0; }' && nft add rule inet qm462_silent in "
                            "iif lo tcp dport " +
                            port + " drop && nft add rule inet qm462_silent in iif lo tcp sport " + port + " drop")
                               .c_str()) == 0)
    {}
    // The drop rules are lifted on destruction if they are still in place.
    ~SilentServer() { Heard(); }
    bool Ok() const { return m_ok; }
    void Heard()
    {
        if (m_ok) {
            // Deleting the table lifts the rules. m_ok stays true only if the deletion failed, so
            // a later call, such as the one from the destructor, tries again only in that case.
            m_ok = std::system("nft delete table inet qm462_silent") != 0;
        }
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

private:
    // Whether the drop rules are held to be in place.
    bool m_ok;
};

TEST_P(LiveHealthTest, AServerGoneFromTheNetworkIsNoticedWithinTenSeconds)
{
    if (GetParam() != Backend::Postgres) {
        GTEST_SKIP() << "a server of PostgreSQL's";
    }
    // The PostgreSQL port comes from PGPORT when it is set, and 5432 otherwise.
    const char* port = std::getenv("PGPORT");
    Serve();
    EventStream stream(Server());
    ASSERT_TRUE(HealthWhere(stream, Ok, seconds{2}));
    // Packets are dropped only once the stream has reported ok, so the later not-ok event comes
    // from the silence.
    SilentServer silent(port ? port : "5432");
    if (!silent.Ok()) {
        GTEST_SKIP() << "cannot drop packets here (nft, CAP_NET_ADMIN)";
    }
    const auto cut = steady_clock::now();
    const auto lost = HealthWhere(
        stream, [](const json& h) { return !Ok(h); }, seconds{12});
    ASSERT_TRUE(lost) << "the silent server went unnoticed";
    // The search lasts 12 s, so a notice that comes late still fails this 10 s check instead of
    // going unseen.
    EXPECT_LE(steady_clock::now() - cut, seconds{10});
    // The measured time is kept in the test's report properties.
    RecordProperty("noticed_ms", static_cast<int>(duration_cast<milliseconds>(steady_clock::now() - cut).count()));
    silent.Heard();
    // After the packets flow again, the board has 15 s to reconnect and report ok.
    EXPECT_TRUE(HealthWhere(stream, Ok, seconds{15})) << "never mended";
}

// The stall limit is 2000 ms. After the second Begin there is no Good. At 2.9 s, 1.9 s have passed
// since that Begin, which is within the limit, so the view is ok. At 3.1 s, 2.1 s have passed, so
// it is "does not answer", since t0+1s, with asOf still at the last Good, t0+10ms.
TEST(StoreHealthState, ARefusalKeepsItsFirstTimeAndAReadThatHangsCountsAfterTheStall)
{
    StoreHealth health(milliseconds{2000});
    const results::UtcTime t0 = Now();
    const StoreHealth::Steady::time_point s0 = StoreHealth::Steady::now();
    health.Begin(t0, s0);
    health.Good(t0 + milliseconds{10});
    health.Begin(t0 + seconds{1}, s0 + seconds{1});
    EXPECT_EQ(health.Json(t0 + milliseconds{2900}, s0 + milliseconds{2900}).at("ok"), true) << "within the stall";
    const json hung = health.Json(t0 + milliseconds{3100}, s0 + milliseconds{3100});
    EXPECT_EQ(hung.at("ok"), false);
    EXPECT_EQ(hung.at("problem"), "the store does not answer");
    EXPECT_EQ(hung.at("since"), results::IsoUtc(t0 + seconds{1}));
    EXPECT_EQ(hung.at("asOf"), results::IsoUtc(t0 + milliseconds{10}));

    // Failures that follow the stall keep its first time as "since", while "reason" takes the
    // latest text.
    health.Failed("the store is unreachable", "Connection refused", t0 + seconds{5});
    health.Begin(t0 + seconds{6}, s0 + seconds{6});
    health.Failed("the store is unreachable", "timeout expired", t0 + seconds{7});
    const json down = health.Json(t0 + seconds{8}, s0 + seconds{60});
    EXPECT_EQ(down.at("reason"), "timeout expired") << "the latest reason";
    EXPECT_EQ(down.at("since"), results::IsoUtc(t0 + seconds{1})) << "since the read that never answered";
    health.Good(t0 + seconds{9});
    // Once Good is reported, only now, asOf and ok are left: problem, reason and since are all
    // gone. The round trip through dump and parse compares plain JSON values.
    EXPECT_EQ(
        json::parse(health.Json(t0 + seconds{9}, s0 + seconds{61}).dump()),
        (json{{"now", results::IsoUtc(t0 + seconds{9})}, {"asOf", results::IsoUtc(t0 + seconds{9})}, {"ok", true}}));
}

// Watched appends the keepalive and timeout options to a PostgreSQL target. Options the target
// already sets keep their place and value and are not added twice. For example, keepalives_idle=30
// stays, and no keepalives_idle=2 is appended. An SQLite path passes through unchanged.
TEST(LiveWatchOptions, APostgresTargetGetsKeepalivesUnlessItSetsThem)
{
    const auto plain = Watched(results::ParseStoreTarget("postgresql:///line")).location;
    EXPECT_EQ(plain,
              "postgresql:///line?keepalives=1&keepalives_idle=2&keepalives_interval=1&keepalives_count=3&"
              "tcp_user_timeout=5000&connect_timeout=3");
    const auto own = Watched(results::ParseStoreTarget("postgres://h/line?connect_timeout=9&keepalives_idle=30"));
    EXPECT_EQ(own.location,
              "postgres://h/line?connect_timeout=9&keepalives_idle=30&keepalives=1&keepalives_interval=1&"
              "keepalives_count=3&tcp_user_timeout=5000");
    EXPECT_EQ(Watched(results::ParseStoreTarget("/data/line.sqlite")).location, "/data/line.sqlite");
}

INSTANTIATE_TEST_SUITE_P(Backends, LiveHealthTest, testing::Values(Backend::Sqlite, Backend::Postgres),
                         results::test::BackendName);

}  // namespace
}  // namespace qm462::board::test
