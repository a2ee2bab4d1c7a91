// The board keeps serving everyone while one client address attacks it:
// each address holds at most its share of connections (a proxy's by the
// client it names), idle connections go, and another address's requests
// and event streams are answered on time through every attack.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <future>

#include "board_fixture.hpp"
#include "board_process.hpp"
#include "server/client_address.hpp"

namespace qm462::board::test {
namespace {

using namespace std::chrono;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Parses a literal address, throwing if the text is not one.
Address At(const char* text) { return net::ip::make_address(text); }

// Slowloris keeps a request unfinished; Idle sends nothing and is not reopened; IdleReopened sends
// nothing and reconnects whenever it is dropped.
enum class Attack { Slowloris, Idle, IdleReopened };

// Holds `count` connections from one address on a thread of its own: each
// sends half a request and then a header line every 200 ms (slowloris), or
// nothing; dropped ones are opened again at once unless the attack is Idle.
class Attacker {
public:
    // Every slot is opened before the thread starts, so the first connects are queued on m_io and
    // run once m_io.run begins.
    Attacker(const Endpoint& server, const Address& from, Attack attack, std::size_t count)
        : m_server(server), m_from(from), m_attack(attack)
    {
        for (std::size_t i = 0; i < count; ++i) {
            m_slots.push_back(std::make_unique<Slot>(m_io));
            Open(*m_slots.back());
        }
        m_thread = std::thread([this] { m_io.run(); });
    }
    // Stopping m_io ends run on the attacker's thread, so join returns even while reconnects are
    // still being queued.
    ~Attacker()
    {
        m_io.stop();
        m_thread.join();
    }
    // This is read from the test thread while m_thread changes it, so the counter is atomic.
    std::size_t Connected() const { return m_connected; }

private:
    // Each slot owns one connection, the timer that paces its header lines and a buffer whose
    // contents are thrown away.
    struct Slot {
        explicit Slot(net::io_context& io) : socket(io), timer(io) {}
        tcp::socket socket;
        net::steady_timer timer;
        std::array<char, 4096> in{};
    };

    // Reused for reconnects: the old socket is closed first, because opening a socket that is
    // still open fails.
    void Open(Slot& slot)
    {
        boost::system::error_code ec;
        slot.socket.close(ec);
        slot.socket.open(tcp::v4());
        // Binding to the attacker's address with port 0 makes the server count the connection
        // against m_from, while the kernel picks the port.
        slot.socket.bind(Endpoint(m_from, 0), ec);
        slot.socket.async_connect(m_server, [this, &slot](const boost::system::error_code& connectEc) {
            if (connectEc) {
                return Dropped(slot);
            }
            // The count only includes connections that have completed; the test waits for 32 of
            // them before probing.
            ++m_connected;
            if (m_attack == Attack::Slowloris) {
                // The header block has no blank line ending it, so the server never sees a whole
                // request.
                static const std::string kStart = "GET /api/live HTTP/1.1\r\nHost: b\r\n";
                net::async_write(slot.socket, net::buffer(kStart),
                                 [](const boost::system::error_code&, std::size_t) {});
                Dribble(slot);
            }
            // Reading is how a drop is noticed: the server closing the connection ends this read
            // with an error.
            Read(slot);
        });
    }
    void Dribble(Slot& slot)
    {
        slot.timer.expires_after(milliseconds{200});
        slot.timer.async_wait([this, &slot](const boost::system::error_code& ec) {
            // The wait fails once Dropped cancels the timer, and this stops the chain of header
            // lines.
            if (ec || !slot.socket.is_open()) {
                return;
            }
            static const std::string kLine = "X-A: b\r\n";
            net::async_write(slot.socket, net::buffer(kLine), [](const boost::system::error_code&, std::size_t) {});
            Dribble(slot);
        });
    }
    void Read(Slot& slot)
    {
        slot.socket.async_read_some(net::buffer(slot.in),
                                    [this, &slot](const boost::system::error_code& ec, std::size_t) {
            // Only connections that reached Read were counted, so this is the only place the count
            // goes down; a failed connect goes straight to Dropped.
            if (ec) {
                --m_connected;
                return Dropped(slot);
            }
            Read(slot);
        });
    }
    void Dropped(Slot& slot)
    {
        // Cancelling the timer ends a pending Dribble. Otherwise the old chain would keep writing
        // on the reopened socket alongside a new one.
        slot.timer.cancel();
        boost::system::error_code ignored;
        slot.socket.close(ignored);
        if (m_attack != Attack::Idle) {
            Open(slot);
        }
    }

    Endpoint m_server;
    Address m_from;
    Attack m_attack;
    net::io_context m_io;
    // Handlers capture &slot, so each Slot is held by a unique_ptr: it keeps its address when the
    // vector grows.
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::atomic<std::size_t> m_connected{0};
    std::thread m_thread;
};

// The attacks hold up to 2000 sockets in this process, so the open-file limit is raised before the
// base fixture sets up.
class ServerTest : public BoardTest {
protected:
    void SetUp() override
    {
        RaiseOpenFiles();
        BoardTest::SetUp();
    }
};

struct AttackCase {
    const char* name;
    Attack attack;
    std::size_t connections;
};

TEST_P(ServerTest, UnderEachAttackFromOneAddressAnotherAddressIsAnsweredWithinASecondAndStreamsKeepTheirEvents)
{
    BoardOptions options;
    // Short times, so that dropped connections come back within the test.
    options.http.limits.idleTimeout = milliseconds{1000};
    options.http.limits.requestTimeout = milliseconds{2000};
    Serve(options);
    const Address attacker = At("127.0.0.5");
    const Address prober = At("127.0.0.2");
    // The stream comes from a third address and is opened before any attack; it must stay open
    // through all three and still get every change.
    EventStream stream(Server(), std::nullopt, "/events", At("127.0.0.3"));
    ASSERT_TRUE(stream.Next(seconds{2}));

    const std::vector<AttackCase> cases = {
        {"600 slowloris", Attack::Slowloris, 600},
        {"2000 idle", Attack::Idle, 2000},
        {"600 idle, reopened", Attack::IdleReopened, 600},
    };
    // This counter carries across cases, so each written unit gets a new ID (QM462-A1 to A9) that
    // can only match its own event.
    int unit = 0;
    for (const AttackCase& c : cases) {
        SCOPED_TRACE(c.name);
        Attacker attack(Server(), attacker, c.attack, c.connections);
        // Probing starts only once the attack holds at least 32 connections, so the probes meet a
        // server that is already loaded.
        ASSERT_TRUE(results::test::WaitFor([&] { return attack.Connected() >= 32; }, seconds{5}));
        // Probes for three seconds, past the times that drop the attacker's connections.
        auto probes = std::async(std::launch::async, [&] {
            std::vector<std::string> failures;
            const auto until = steady_clock::now() + seconds{3};
            int n = 0;
            while (steady_clock::now() < until) {
                const auto asked = steady_clock::now();
                try {
                    const HttpAnswer answer = Get(Server(), "/api/live", prober, milliseconds{1000});
                    const auto took = duration_cast<milliseconds>(steady_clock::now() - asked);
                    // A probe fails on any status other than 200, on a wait longer than a second,
                    // or on an exception such as a refused connection or a timeout.
                    if (answer.status != 200 || took > milliseconds{1000}) {
                        failures.push_back("probe " + std::to_string(n) + ": " + std::to_string(answer.status) +
                                           " in " + std::to_string(took.count()) + " ms");
                    }
                } catch (const std::exception& error) {
                    failures.push_back("probe " + std::to_string(n) + ": " + error.what());
                }
                ++n;
                std::this_thread::sleep_for(milliseconds{50});
            }
            return failures;
        });
        // Three writes, each followed by a wait for its event and then 500 ms, fall inside the
        // three seconds of probing.
        for (int i = 0; i < 3; ++i) {
            const std::string unitId = "QM462-A" + std::to_string(++unit);
            results::PutLive(Writer().Db(), RunningUnit(unit, "192.168.1." + std::to_string(unit), unitId));
            const auto until = steady_clock::now() + EventDeadline();
            bool seen = false;
            while (!seen && steady_clock::now() < until) {
                // Each wait gets only what is left of the deadline, so events for other units do
                // not stretch it.
                const auto event = stream.Next(duration_cast<milliseconds>(until - steady_clock::now()));
                seen = event && event->data.find(unitId) != std::string::npos;
            }
            EXPECT_TRUE(seen) << unitId << " not on the open stream within " << EventDeadline().count() << " ms";
            std::this_thread::sleep_for(milliseconds{500});
        }
        const std::vector<std::string> failures = probes.get();
        // The message is only built when the expectation fails, so front is only called on a list
        // that is not empty.
        EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
    }
}

TEST_P(ServerTest, AnAddressHoldsItsShareStreamsIncludedAndAProxysConnectionsCountForTheClientItNames)
{
    BoardOptions options;
    // With two connections allowed per address, a third request from the same address gets 503.
    options.http.perAddress = 2;
    options.http.trustedProxy = At("127.0.0.7");
    Serve(options);
    net::io_context io;
    // One idle connection and one event stream fill 127.0.0.9's share.
    tcp::socket idle = Connect(io, Server(), At("127.0.0.9"));
    auto stream = std::make_unique<EventStream>(Server(), std::nullopt, "/events", At("127.0.0.9"));
    EXPECT_EQ(Get(Server(), "/api/live", At("127.0.0.9")).status, 503u);
    EXPECT_EQ(Get(Server(), "/api/live", At("127.0.0.10")).status, 200u);
    // The server notices the closed stream in its own time, so the check waits up to three seconds
    // for a 200.
    stream.reset();
    EXPECT_TRUE(
        results::test::WaitFor([&] { return Get(Server(), "/api/live", At("127.0.0.9")).status == 200u; }, seconds{3}));

    // Behind the proxy: two kept-alive connections for 10.0.0.1 fill its share, not the proxy's.
    const auto viaProxy = [&](const std::string& forwardedFor) {
        return "GET /api/live HTTP/1.1\r\nHost: b\r\nX-Forwarded-For: " + forwardedFor + "\r\n\r\n";
    };
    std::vector<tcp::socket> kept;
    // Each answer is read, so the connection stays open and counted against 10.0.0.1. The
    // rightmost forwarded address is the one counted, not 192.0.2.1.
    for (int i = 0; i < 2; ++i) {
        kept.push_back(Connect(io, Server(), At("127.0.0.7")));
        net::write(kept.back(), net::buffer(viaProxy("192.0.2.1, 10.0.0.1")));
        std::array<char, 4096> answer{};
        const std::size_t n = kept.back().read_some(net::buffer(answer));
        EXPECT_EQ(std::string(answer.data(), n).substr(0, 12), "HTTP/1.1 200");
    }
    const auto proxied = [&](const std::string& forwardedFor) {
        return Exchange(Server(), viaProxy(forwardedFor) + "", seconds{5}, At("127.0.0.7")).status;
    };
    EXPECT_EQ(proxied("10.0.0.1"), 503u);
    EXPECT_EQ(proxied("10.0.0.1, 127.0.0.7"), 503u);  // the proxy itself is passed over
    EXPECT_EQ(proxied("10.0.0.1, 10.0.0.2"), 200u);
    EXPECT_EQ(proxied("[::ffff:10.0.0.3]"), 200u);
    // Another address naming 10.0.0.1 is not believed: it is counted as itself.
    EXPECT_EQ(Exchange(Server(), viaProxy("10.0.0.2"), seconds{5}, At("127.0.0.11")).status, 200u);
}

// The client is the rightmost listed address that is not the proxy. A proxy given in mapped form
// still matches its plain IPv4 in the header. An empty list, an "unknown" entry, a port, or a
// stray NUL all leave the proxy itself as the client.
TEST(ClientAddress, MappedAddressesAreTheirIPv4OnesAndTheLastAddressNotTheProxyIsTheClient)
{
    EXPECT_EQ(server::Normalized(At("::ffff:127.0.0.9")), At("127.0.0.9"));
    EXPECT_EQ(server::Normalized(At("::1")), At("::1"));
    const Address proxy = At("::ffff:10.9.9.9");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"10.0.0.1", "10.0.0.1"},
        {"10.0.0.1,10.0.0.2", "10.0.0.2"},
        {" 10.0.0.1 , 10.9.9.9 ", "10.0.0.1"},
        {"2001:db8::1", "2001:db8::1"},
        {"[::ffff:10.0.0.3]", "10.0.0.3"},
        {"", "10.9.9.9"},
        {"10.9.9.9", "10.9.9.9"},
        {"10.0.0.1, unknown", "10.9.9.9"},
        {"10.0.0.1:8080", "10.9.9.9"},
        {std::string("10.0.0.1\0junk", 13), "10.9.9.9"},
        {std::string("10.0.0.1, ::f%\0\0ff2", 19), "10.9.9.9"},
    };
    for (const auto& [header, client] : cases) {
        EXPECT_EQ(server::ForwardedClient(header, proxy), At(client.c_str())) << header;
    }
}

TEST_P(ServerTest, AnIdleConnectionIsClosedAfterTheIdleTimeAndARequestHasItsWholeDeadline)
{
    BoardOptions options;
    // A 400 ms idle time and a 1500 ms request deadline let the test tell one limit from the
    // other.
    options.http.limits.idleTimeout = milliseconds{400};
    options.http.limits.requestTimeout = milliseconds{1500};
    Serve(options);
    net::io_context io;
    // Reads until the socket fails, first draining any answer, and returns how long it took for
    // the server to close it.
    const auto closedAfter = [](tcp::socket& socket) {
        const auto started = steady_clock::now();
        std::array<char, 4096> chunk{};
        boost::system::error_code ec;
        while (!ec) {
            socket.read_some(net::buffer(chunk), ec);
        }
        return duration_cast<milliseconds>(steady_clock::now() - started);
    };
    // Kept alive after an answer, then silent.
    tcp::socket keptAlive = Connect(io, Server());
    net::write(keptAlive, net::buffer(std::string("GET /api/live HTTP/1.1\r\nHost: b\r\n\r\n")));
    const milliseconds idle = closedAfter(keptAlive);
    EXPECT_GE(idle, milliseconds{300});
    EXPECT_LT(idle, milliseconds{1200});
    // A request that trickles in is given its whole deadline, then dropped.
    tcp::socket slow = Connect(io, Server());
    // Twenty writes, 100 ms apart, last about 2 s, longer than the 1500 ms deadline. Writing stops
    // at the first error.
    auto dribble = std::async(std::launch::async, [&] {
        boost::system::error_code ec;
        for (int i = 0; i < 20 && !ec; ++i) {
            net::write(slow, net::buffer(std::string(i == 0 ? "GET / HTTP/1.1\r\n" : "X-A: b\r\n")), ec);
            std::this_thread::sleep_for(milliseconds{100});
        }
    });
    const auto started = steady_clock::now();
    dribble.wait();
    // The drop time counts from just after the connect: the time spent dribbling, plus any wait
    // left until the close shows up.
    const milliseconds dropped = duration_cast<milliseconds>(steady_clock::now() - started) + closedAfter(slow);
    EXPECT_GE(dropped, milliseconds{1300});
    EXPECT_LT(dropped, milliseconds{2500});
}

// This suite runs only against the SQLite backend.
INSTANTIATE_TEST_SUITE_P(Sqlite, ServerTest, testing::Values(Backend::Sqlite), results::test::BackendName);

}  // namespace
}  // namespace qm462::board::test
