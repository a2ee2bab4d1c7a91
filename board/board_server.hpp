#pragma once
// qm462-board's server: one io thread for every connection (event streams
// stay open, so no thread per client), a few threads for the store's
// queries (each with a connection of its own, so that a page's requests run
// side by side) and one that watches the live rows.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "api.hpp"
#include "board_routes.hpp"
#include "live_watch.hpp"
#include "results/store_target.hpp"
#include "server/http_server.hpp"
#include "sse_hub.hpp"

namespace qm462::board {

struct BoardOptions {
    results::StoreTarget store;
    boost::asio::ip::tcp::endpoint listen;
    std::size_t maxEventStreams = 256;
    std::size_t storeThreads = 2;
    std::chrono::seconds retireAfter = std::chrono::hours{8};  // the page's live view keeps a finished unit so long
    LiveWatchTimes live;
    SseTimes sse;
    server::ServerOptions http;
};

class BoardServer {
public:
    // Binds at once; throws boost::system::system_error when it cannot.
    explicit BoardServer(BoardOptions options);
    ~BoardServer();
    BoardServer(const BoardServer&) = delete;
    BoardServer& operator=(const BoardServer&) = delete;

    boost::asio::ip::tcp::endpoint Endpoint() const { return m_http.Endpoint(); }
    // Serves until Stop (from any thread).
    void Run();
    void Stop();

private:
    // One Api per store thread; a thread takes a free one for each request.
    std::unique_ptr<Api> TakeApi();
    void GiveBack(std::unique_ptr<Api> api);

    BoardOptions m_options;
    boost::asio::io_context m_io{1};
    SseHub m_hub;
    std::mutex m_apisMutex;
    std::vector<std::unique_ptr<Api>> m_freeApis;
    boost::asio::thread_pool m_storeThreads;
    BoardContext m_context;
    server::HttpServer m_http;
    std::unique_ptr<LiveWatch> m_live;
};

}  // namespace qm462::board
