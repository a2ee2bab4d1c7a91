// What the board spends on clients that do not behave, seen from outside
// the process: bytes sent up an event stream cost it nothing, streams that
// take nothing are dropped and the kernel holds little for them meanwhile,
// and with its open files used up it waits instead of spinning and keeps
// serving the connections it has.

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <future>

#include "board_fixture.hpp"
#include "board_process.hpp"

namespace qm462::board::test {
namespace {

using namespace std::chrono;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Each source address holds a few clients only: the per-address cap is not what these test.
Address Source(std::size_t n) { return net::ip::make_address("127.0.1." + std::to_string(10 + n / 8)); }

void Timeouts(tcp::socket& socket, milliseconds each)
{
    // Splits the time into whole seconds and microseconds. For example, 1500 ms becomes 1 s and
    // 500000 µs.
    const timeval time{static_cast<time_t>(each.count() / 1000), static_cast<suseconds_t>(each.count() % 1000 * 1000)};
    // With these set, a blocking send or read gives up after the given time instead of waiting
    // forever.
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &time, sizeof time);
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &time, sizeof time);
}

// A request on a connection kept open, and its whole answer.
unsigned AskOn(tcp::socket& socket, const std::string& target)
{
    net::write(socket, net::buffer("GET " + target + " HTTP/1.1\r\nHost: b\r\n\r\n"));
    std::string text;
    std::array<char, 65536> chunk{};
    while (true) {
        // Reads until the head is complete and the body is as long as its Content-Length says. An
        // answer without that header keeps reading until the socket fails, and then throws.
        const std::size_t head = text.find("\r\n\r\n");
        if (head != std::string::npos) {
            const std::size_t at = text.find("Content-Length: ");
            if (at != std::string::npos && text.size() >= head + 4 + std::stoul(text.substr(at + 16))) {
                // The status is the three characters after "HTTP/1.1 ", at positions 9 to 11.
                return static_cast<unsigned>(std::stoul(text.substr(9, 3)));
            }
        }
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(net::buffer(chunk), ec);
        if (ec) {
            throw std::runtime_error("no whole answer to " + target + ": " + ec.message());
        }
        text.append(chunk.data(), n);
    }
}

bool ClosedByPeer(tcp::socket& socket)
{
    tcp_info info{};
    socklen_t size = sizeof info;
    getsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size);
    // CLOSE_WAIT means the board has sent its FIN but this side has not closed; either state
    // counts as dropped.
    return info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT;
}

class StreamClientsTest : public testing::Test {
protected:
    void SetUp() override
    {
        RaiseOpenFiles();
        // Each test starts from an empty SQLite store; m_writer writes live rows to it while the
        // board reads the same location.
        m_fresh = std::make_unique<results::test::FreshStore>(Backend::Sqlite);
        m_writer = m_fresh->Open();
    }
    std::string Store() const { return m_fresh->Target().location; }

    std::unique_ptr<results::test::FreshStore> m_fresh;
    std::unique_ptr<results::Store> m_writer;
    net::io_context m_io;
};

TEST_F(StreamClientsTest, BytesAStreamClientSendsCostTheBoardNothing)
{
    const BoardProcess board(Store(), {});
    std::vector<tcp::socket> clients;
    // Sixteen clients from Source(i) fall on two addresses, eight each, so the per-address cap
    // does not refuse them.
    for (std::size_t i = 0; i < 16; ++i) {
        clients.push_back(Connect(m_io, board.Server(), Source(i)));
        net::write(clients.back(), net::buffer(std::string("GET /events HTTP/1.1\r\nHost: b\r\n\r\n")));
        Timeouts(clients.back(), milliseconds{50});
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (tcp::socket& client : clients) {
        // MSG_NOSIGNAL turns a closed stream into an error instead of SIGPIPE. EAGAIN from the 50
        // ms send timeout means the buffers are full, so the thread keeps trying.
        senders.emplace_back([&stop, fd = client.native_handle()] {
            const std::string junk(65536, 'x');
            while (!stop) {
                if (send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                    return;
                }
            }
        });
    }
    // The senders first get 300 ms to fill the buffers, so the measurement sees the steady state.
    std::this_thread::sleep_for(milliseconds{300});
    const double share = board.CpuShareOf([] { std::this_thread::sleep_for(seconds{3}); });
    stop = true;
    for (std::thread& sender : senders) {
        sender.join();
    }
    EXPECT_LT(share, 0.05) << "of a core for 16 clients sending";
    EXPECT_EQ(Get(board.Server(), "/api/live").status, 200u);
}

TEST_F(StreamClientsTest, StreamsThatTakeNothingAreDroppedAfterTheirTimeAndTheKernelHoldsLittleForThem)
{
    const BoardProcess board(Store(), {});
    EventStream reader(board.Server(), std::nullopt, "/events", Source(100));
    ASSERT_TRUE(reader.Next(seconds{2}));
    std::vector<tcp::socket> stalled;
    for (std::size_t i = 0; i < 50; ++i) {
        tcp::socket socket(m_io);
        socket.open(tcp::v4());
        // The small receive buffer is set before connecting, so the advertised window stays small
        // and the board's sends back up quickly.
        socket.set_option(net::socket_base::receive_buffer_size(4096));
        socket.bind(Endpoint(Source(i), 0));
        socket.connect(board.Server());
        net::write(socket, net::buffer(std::string("GET /events HTTP/1.1\r\nHost: b\r\n\r\n")));
        stalled.push_back(std::move(socket));
    }
    const auto opened = steady_clock::now();
    // Large states, changed often: far more than the stalled clients' buffers hold.
    std::atomic<bool> stop{false};
    // Each write is a new 200,000-byte state with a different letter, so each write is a change
    // that the streams must carry.
    std::thread writer([&] {
        results::LiveUnit unit = RunningUnit(1, "192.168.1.21", "QM462-big");
        for (int n = 0; !stop; ++n) {
            unit.state = std::string(200000, static_cast<char>('a' + n % 26));
            results::PutLive(m_writer->Db(), unit);
            std::this_thread::sleep_for(milliseconds{100});
        }
    });
    std::size_t mostHeld = 0;
    std::size_t open = stalled.size();
    std::size_t readerEvents = 0;
    while (open > 0 && steady_clock::now() - opened < seconds{15}) {
        for (const std::size_t held : SendQueues(board.Server().port())) {
            mostHeld = std::max(mostHeld, held);
        }
        open = 0;
        for (tcp::socket& socket : stalled) {
            open += ClosedByPeer(socket) ? 0 : 1;
        }
        // The 200 ms wait for the reader's event also paces the loop.
        readerEvents += reader.Next(milliseconds{200}) ? 1 : 0;
    }
    const auto dropped = duration_cast<milliseconds>(steady_clock::now() - opened);
    const std::size_t lastEvents = readerEvents;
    // One more event after the drops shows the reader kept getting events after the stalled
    // streams were gone.
    readerEvents += reader.Next(seconds{2}) ? 1 : 0;
    stop = true;
    writer.join();
    EXPECT_EQ(open, 0u) << "streams not dropped after " << dropped.count() << " ms";
    // Dropped between 9 and 13 seconds after opening: not before the board's time, and not much
    // after it.
    EXPECT_GE(dropped, milliseconds{9000}) << "dropped before their time";
    EXPECT_LE(dropped, milliseconds{13000});
    EXPECT_LE(mostHeld, std::size_t{1024 * 1024}) << "bytes the kernel held for one stream";
    EXPECT_GT(readerEvents, lastEvents) << "the reading stream stopped getting events";
}

TEST_F(StreamClientsTest, WithItsOpenFilesUsedUpTheBoardWaitsInsteadOfSpinningAndServesTheConnectionsItHas)
{
#if defined(__SANITIZE_ADDRESS__)
    // UBSan's type check probes memory through a pipe: with no file left it reports a fault that is not there.
    GTEST_SKIP() << "a sanitized board cannot run out of open files";
#endif
    // The board is limited to 64 open files, and the per-address cap is raised to 1000, so the
    // flood below is limited by files, not by the cap.
    const BoardProcess board(Store(), {"--max-connections-per-address", "1000"}, 64);
    // This connection is opened and answered before the flood, so the board already holds its
    // file.
    tcp::socket kept = Connect(m_io, board.Server());
    Timeouts(kept, milliseconds{2000});
    ASSERT_EQ(AskOn(kept, "/api/live"), 200u);
    // Far more connections than it has files left: the rest wait in the kernel's queue.
    std::vector<tcp::socket> flood;
    for (std::size_t i = 0; i < 150; ++i) {
        flood.push_back(Connect(m_io, board.Server(), net::ip::make_address("127.0.2.1")));
    }
    std::this_thread::sleep_for(milliseconds{300});
    const double share = board.CpuShareOf([] { std::this_thread::sleep_for(seconds{2}); });
    EXPECT_LT(share, 0.2) << "of a core with no file left";
    const auto asked = steady_clock::now();
    EXPECT_EQ(AskOn(kept, "/api/live"), 200u);
    EXPECT_LT(steady_clock::now() - asked, seconds{1});
    // Closing the flood frees the board's files; until the queued connections are gone, a Get may
    // throw or time out, and counts as not yet.
    flood.clear();
    EXPECT_TRUE(results::test::WaitFor(
        [&] {
        try {
            return Get(board.Server(), "/api/live", std::nullopt, milliseconds{1000}).status == 200u;
        } catch (const std::exception&) {
            return false;
        }
        },
        seconds{5}));
}

}  // namespace
}  // namespace qm462::board::test
