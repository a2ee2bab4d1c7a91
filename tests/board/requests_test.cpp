// What the board answers to every kind of request: the status, the content
// type and the security headers, for good requests and for hostile ones;
// and that it serves on after them.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <future>
#include <optional>

#include "board_fixture.hpp"

namespace qm462::board::test {
namespace {

// Every answer must carry this exact policy, error answers included.
constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'";
constexpr const char* kJsonType = "application/json; charset=utf-8";

struct Case {
    std::string target;
    unsigned status;
    std::string contentType;
};

class RequestsTest : public BoardTest {};

TEST_P(RequestsTest, EachTargetGetsItsStatusContentTypeAndSecurityHeaders)
{
    Serve();
    // A 10 KiB serial is still a normal URL size but too long a value for the units query, so it
    // gets 400 and not 414.
    const std::string serial10k(10 * 1024, 'A');
    // Each row gives a target, its expected status and its content type. Error answers are JSON
    // too, and unknown paths get 404 where bad parameters get 400.
    const std::vector<Case> cases = {
        {"/", 200, "text/html; charset=utf-8"},
        {"/app.js", 200, "text/javascript; charset=utf-8"},
        {"/app.css", 200, "text/css; charset=utf-8"},
        {"/api/live", 200, kJsonType},
        {"/api/yield", 200, kJsonType},
        {"/api/yield?period=today", 200, kJsonType},
        {"/api/yield?period=7d", 200, kJsonType},
        {"/api/yield?period=30d", 200, kJsonType},
        {"/api/pareto?period=7d", 200, kJsonType},
        {"/api/pareto?from=2026-12-01&to=2026-12-17T08:00:00Z", 200, kJsonType},
        {"/api/capability?period=30d", 200, kJsonType},
        {"/api/capability?period=30d&measure=snr&channel=4", 200, kJsonType},
        {"/api/capability?measure=RSSI&channel=1", 200, kJsonType},
        {"/api/units?serial=QM462-1", 200, kJsonType},
        {"/api/units?serial=%3Cscript%3Ealert(1)%3C%2Fscript%3E", 200, kJsonType},
        {"/api/run?id=00000000-0000-4000-8000-000000000099", 404, kJsonType},
        // Values that cannot be right.
        {"/api/yield?period=99999d", 400, kJsonType},
        {"/api/yield?period=", 400, kJsonType},
        {"/api/yield?period=today&period=7d", 400, kJsonType},
        {"/api/yield?from=2026-12-01&to=2026-12-02", 400, kJsonType},
        {"/api/pareto?from=2026-12-17&to=2026-12-01", 400, kJsonType},
        {"/api/pareto?from=0001-01-01&to=9999-12-31", 400, kJsonType},
        {"/api/pareto?from=2026-12-01", 400, kJsonType},
        {"/api/pareto?from=yesterday&to=today", 400, kJsonType},
        {"/api/capability?period=forever", 400, kJsonType},
        {"/api/capability?measure=rssi", 400, kJsonType},
        {"/api/capability?channel=1", 400, kJsonType},
        {"/api/capability?measure=noise&channel=1", 400, kJsonType},
        {"/api/capability?measure=rssi&channel=5", 400, kJsonType},
        {"/api/capability?measure=rssi&channel=0", 400, kJsonType},
        {"/api/capability?measure=rssi&channel=11", 400, kJsonType},
        {"/api/units", 400, kJsonType},
        {"/api/units?serial=" + serial10k, 400, kJsonType},
        {"/api/units?serial=%FF%FE", 400, kJsonType},
        {"/api/run?id=not-a-uuid", 400, kJsonType},
        {"/api/run?id=00000000-0000-4000-8000-00000000009'", 400, kJsonType},
        {"/api/run", 400, kJsonType},
        {"/api/live?x=1", 400, kJsonType},
        {"/api/live?%zz=1", 400, kJsonType},
        {"/nope", 404, kJsonType},
        {"/api/", 404, kJsonType},
        {"/index.html/../app.js", 404, kJsonType},
    };
    for (const Case& c : cases) {
        // The trace is cut to 100 characters, so the 10 KiB target does not flood a failure
        // message.
        SCOPED_TRACE(c.target.substr(0, 100));
        const HttpAnswer answer = Get(Server(), c.target);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.Header("content-type"), c.contentType);
        EXPECT_EQ(answer.Header("content-security-policy"), kCsp);
        EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
        // Every JSON body must parse, and it carries an "error" key exactly when the status is not
        // 200.
        if (c.contentType == kJsonType) {
            const auto json = nlohmann::json::parse(answer.body);  // throws for a body that is not JSON
            EXPECT_EQ(json.contains("error"), c.status != 200) << answer.body;
        }
    }
}

TEST_P(RequestsTest, WrongMethodsOversizedAndBrokenRequestsAreRefusedAndTheBoardServesOn)
{
    Serve();
    // A 1 MiB URL should give 414. One hundred 1000-byte headers, about 100 KB, should give 431. A
    // 100000-byte body on a GET should give 413.
    const std::string hugeUrl = "/api/units?serial=" + std::string(1024 * 1024, 'A');
    std::string hugeHeaders;
    for (int i = 0; i < 100; ++i) {
        hugeHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(1000, 'b') + "\r\n";
    }
    const std::vector<std::pair<std::string, unsigned>> cases = {
        {"POST / HTTP/1.1\r\nHost: b\r\nContent-Length: 0\r\n\r\n", 405},
        {"OPTIONS / HTTP/1.1\r\nHost: b\r\n\r\n", 405},
        {"DELETE /api/live HTTP/1.1\r\nHost: b\r\n\r\n", 405},
        {"PUT /api/live HTTP/1.1\r\nHost: b\r\nContent-Length: 2\r\n\r\n{}", 405},
        {"GET " + hugeUrl + " HTTP/1.1\r\nHost: b\r\n\r\n", 414},
        {"GET / HTTP/1.1\r\nHost: b\r\n" + hugeHeaders + "\r\n", 431},
        {"GET / HTTP/1.1\r\nHost: b\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'), 413},
        {"NONSENSE\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nBad Header Line\r\n\r\n", 400},
    };
    // Exchange sends the text as it is, so broken requests reach the board unchanged.
    for (const auto& [request, status] : cases) {
        SCOPED_TRACE(request.substr(0, 60));
        const HttpAnswer answer = Exchange(Server(), request);
        EXPECT_EQ(answer.status, status);
        EXPECT_EQ(answer.Header("x-content-type-options"), "nosniff");
        if (status == 405) {
            EXPECT_EQ(answer.Header("allow"), "GET, HEAD");
        }
    }
    // After every refusal, the board still answers a normal request.
    EXPECT_EQ(Get(Server(), "/").status, 200u);
}

TEST_P(RequestsTest, HeadIsAnsweredAsGetWithoutTheBodyAndOpensNoStream)
{
    BoardOptions options;
    // With a single stream slot, a HEAD of /events that opened a stream would use it up. The
    // EventStream at the end checks for that.
    options.maxEventStreams = 1;
    Serve(options);
    for (const std::string target : {"/", "/app.js", "/api/live", "/api/yield?period=7d", "/nope", "/events"}) {
        SCOPED_TRACE(target);
        // /events gets no GET here, because a GET would open the very stream this test wants to
        // keep free.
        const HttpAnswer get = target == "/events" ? HttpAnswer{} : Get(Server(), target);
        const HttpAnswer head =
            Exchange(Server(), "HEAD " + target + " HTTP/1.1\r\nHost: b\r\nConnection: close\r\n\r\n");
        EXPECT_EQ(head.body, "");
        EXPECT_EQ(head.Header("content-security-policy"), kCsp);
        if (target == "/events") {
            EXPECT_EQ(head.status, 200u);
            EXPECT_EQ(head.Header("content-type"), "text/event-stream; charset=utf-8");
            continue;
        }
        EXPECT_EQ(head.status, get.status);
        EXPECT_EQ(head.Header("content-type"), get.Header("content-type"));
        // HEAD must announce the length of the body that GET sends.
        EXPECT_EQ(head.Header("content-length"), std::to_string(get.body.size()));
    }
    // The one stream the board takes is still free.
    EventStream stream(Server());
    const auto first = stream.Next(std::chrono::seconds{2});
    ASSERT_TRUE(first);
    // A "busy" event would mean the slot was taken by one of the HEAD requests.
    EXPECT_NE(first->type, "busy");
}

TEST_P(RequestsTest, ASilentClientIsDroppedAfterTheReadTimeAndHoldsUpNoOne)
{
    BoardOptions options;
    // A 300 ms read time makes the board give up on the half request quickly.
    options.http.limits.requestTimeout = std::chrono::milliseconds{300};
    Serve(options);
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket idle(io);
    idle.connect(Server());
    // The request stops in the middle of a header, so the board waits for more bytes.
    boost::asio::write(idle, boost::asio::buffer(std::string("GET / HTTP/1.1\r\nHo")));
    // Another client is served while the idle connection is still waiting.
    EXPECT_EQ(Get(Server(), "/api/live").status, 200u);
    // The half request is given up on: the board closes the connection.
    std::array<char, 16> byte{};
    boost::system::error_code ec;
    const auto started = std::chrono::steady_clock::now();
    idle.read_some(boost::asio::buffer(byte), ec);
    // EOF and a reset both mean the board closed the connection.
    EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{3});
}

TEST_P(RequestsTest, ConnectionsPastTheCapGet503UntilOneCloses)
{
    BoardOptions options;
    // A cap of two connections; the two idle sockets below fill it.
    options.http.connections = 2;
    Serve(options);
    boost::asio::io_context io;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> idle;
    for (int i = 0; i < 2; ++i) {
        idle.push_back(std::make_unique<boost::asio::ip::tcp::socket>(io));
        idle.back()->connect(Server());
    }
    // WaitFor retries for up to 3 s, because the board may not have counted both idle connections
    // yet.
    EXPECT_TRUE(
        results::test::WaitFor([&] { return Get(Server(), "/api/live").status == 503u; }, std::chrono::seconds{3}));
    // Closing one idle socket frees a place, so a later request must get 200 again.
    idle.front()->close();
    EXPECT_TRUE(
        results::test::WaitFor([&] { return Get(Server(), "/api/live").status == 200u; }, std::chrono::seconds{3}));
}

TEST_P(RequestsTest, AQueryThatWaitsHoldsUpNoOtherRequest)
{
    if (GetParam() != Backend::Postgres) {
        GTEST_SKIP() << "SQLite's readers never wait for a writer";
    }
    Serve();
    // A writer holds the runs: the yield waits for it on one query thread.
    std::optional<results::DbTransaction> hold;
    // The transaction lives in an optional, so reset() ends it and releases the table lock.
    hold.emplace(Writer().Db());
    // ACCESS EXCLUSIVE blocks even reads of run, so the yield query has to wait.
    Writer().Db().Execute("LOCK TABLE run IN ACCESS EXCLUSIVE MODE", {});
    auto yield = std::async(std::launch::async, [&] { return Get(Server(), "/api/yield?period=today"); });
    // An ungranted lock in pg_locks shows that the yield query really is blocked, and is not just
    // slow to start.
    ASSERT_TRUE(results::test::WaitFor(
        [&] { return Writer().Db().Query("SELECT 1 FROM pg_locks WHERE NOT granted", {}).size() > 0; },
        std::chrono::seconds{5}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(Server(), "/api/live").status, 200u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds{3});
    // Yield is still pending while the live request has already been answered.
    EXPECT_EQ(yield.wait_for(std::chrono::seconds{0}), std::future_status::timeout);
    hold.reset();
    // When the lock is released, the waiting yield completes normally.
    EXPECT_EQ(yield.get().status, 200u);
}

INSTANTIATE_TEST_SUITE_P(Backends, RequestsTest, testing::Values(Backend::Sqlite, Backend::Postgres),
                         results::test::BackendName);

}  // namespace
}  // namespace qm462::board::test
