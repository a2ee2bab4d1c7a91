/*
 * Wires one io thread, the event hub, a pool of store threads, the HTTP server and the live
 * watcher together. Each API request is posted to the store pool, takes a free Api, runs Handle,
 * returns the Api and posts the reply back to the io thread. Live updates and health reports are
 * posted to the io thread too, so the hub is only touched there. One RowClock is shared by every
 * Api and the watcher.
 */
#include "board_server.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace qm462::board {

namespace net = boost::asio;

BoardServer::BoardServer(BoardOptions options)
    : m_options(std::move(options)),
      m_hub(m_io, m_options.maxEventStreams, m_options.sse),
      m_storeThreads(std::max<std::size_t>(m_options.storeThreads, 1)),
      m_context{m_hub, nullptr},
      m_http(
          m_io, m_options.listen, m_options.http,
          [this](const server::Request& request, server::Exchange exchange) { Route(m_context, request, exchange); },
          ErrorAnswer, SecurityHeaders())
{
    const auto rows = std::make_shared<RowClock>();
    // Same count as the pool, at least one, so TakeApi never meets an empty list.
    for (std::size_t i = 0; i < std::max<std::size_t>(m_options.storeThreads, 1); ++i) {
        m_freeApis.push_back(std::make_unique<Api>(m_options.store, nullptr, m_options.retireAfter, rows));
    }
    m_context.api = [this](Target target, std::function<void(ApiReply)> done) {
        net::post(m_storeThreads, [this, target = std::move(target), done = std::move(done)]() mutable {
            std::unique_ptr<Api> api = TakeApi();
            ApiReply reply = api->Handle(target);
            // The Api goes back before the reply is posted, freeing it for the next queued
            // request.
            GiveBack(std::move(api));
            net::post(m_io, [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
        });
    };
    m_live = std::make_unique<LiveWatch>(
        m_options.store, m_options.live,
        [this](LiveUpdate update) { net::post(m_io, [this, update = std::move(update)] { m_hub.Publish(update); }); },
        [this](std::string health) { net::post(m_io, [this, health = std::move(health)] { m_hub.Health(health); }); },
        rows);
    m_http.Start();
}

// After Stop, the watcher stops posting and the pool finishes its queued requests before members
// are destroyed.
BoardServer::~BoardServer()
{
    Stop();
    m_live.reset();
    m_storeThreads.join();
}

std::unique_ptr<Api> BoardServer::TakeApi()
{
    // As many Apis as threads: a thread that runs always finds one.
    const std::lock_guard lock(m_apisMutex);
    std::unique_ptr<Api> api = std::move(m_freeApis.back());
    m_freeApis.pop_back();
    return api;
}

void BoardServer::GiveBack(std::unique_ptr<Api> api)
{
    const std::lock_guard lock(m_apisMutex);
    m_freeApis.push_back(std::move(api));
}

void BoardServer::Run() { m_io.run(); }

void BoardServer::Stop()
{
    // Posted so the server and hub are stopped on the io thread, whichever thread calls Stop.
    net::post(m_io, [this] {
        m_http.Stop();
        m_hub.CloseAll();
        m_io.stop();
    });
}

}  // namespace qm462::board
