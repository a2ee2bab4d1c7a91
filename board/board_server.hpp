#pragma once
// qm462-board's server: one io thread for every connection (event streams
// stay open, so no thread per client), one thread for the store's queries
// and one that watches the live rows.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>

#include "api.hpp"
#include "http_session.hpp"
#include "live_watch.hpp"
#include "results/store_target.hpp"
#include "sse_hub.hpp"

namespace qm462::board {

struct BoardOptions {
    results::StoreTarget store;
    boost::asio::ip::tcp::endpoint listen;
    std::size_t maxEventStreams = 256;
    LiveWatchTimes live;
    SseTimes sse;
    HttpLimits http;
};

class BoardServer {
public:
    // Binds at once; throws boost::system::system_error when it cannot.
    explicit BoardServer(BoardOptions options);
    ~BoardServer();
    BoardServer(const BoardServer&) = delete;
    BoardServer& operator=(const BoardServer&) = delete;

    boost::asio::ip::tcp::endpoint Endpoint() const { return m_acceptor.local_endpoint(); }
    // Serves until Stop (from any thread).
    void Run();
    void Stop();

private:
    void Accept();

    BoardOptions m_options;
    boost::asio::io_context m_io{1};
    boost::asio::ip::tcp::acceptor m_acceptor;
    SseHub m_hub;
    boost::asio::thread_pool m_storeThread{1};
    Api m_api;
    BoardContext m_context;
    std::unique_ptr<LiveWatch> m_live;
};

}  // namespace qm462::board
