#include "board_server.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace qm462::board {

namespace net = boost::asio;

BoardServer::BoardServer(BoardOptions options)
    : m_options(std::move(options)),
      m_acceptor(m_io),
      m_hub(m_options.maxEventStreams, m_options.sse),
      m_storeThreads(std::max<std::size_t>(m_options.storeThreads, 1)),
      m_context{m_hub, nullptr, m_options.http}
{
    for (std::size_t i = 0; i < std::max<std::size_t>(m_options.storeThreads, 1); ++i) {
        m_freeApis.push_back(std::make_unique<Api>(m_options.store));
    }
    m_acceptor.open(m_options.listen.protocol());
    m_acceptor.set_option(net::socket_base::reuse_address(true));
    m_acceptor.bind(m_options.listen);
    m_acceptor.listen(net::socket_base::max_listen_connections);
    m_context.api = [this](Target target, std::function<void(ApiReply)> done) {
        net::post(m_storeThreads, [this, target = std::move(target), done = std::move(done)]() mutable {
            std::unique_ptr<Api> api = TakeApi();
            ApiReply reply = api->Handle(target);
            GiveBack(std::move(api));
            net::post(m_io, [done = std::move(done), reply = std::move(reply)]() mutable { done(std::move(reply)); });
        });
    };
    m_live = std::make_unique<LiveWatch>(
        m_options.store, m_options.live,
        [this](LiveUpdate update) { net::post(m_io, [this, update = std::move(update)] { m_hub.Publish(update); }); },
        [this](std::string health) { net::post(m_io, [this, health = std::move(health)] { m_hub.Health(health); }); });
    Accept();
}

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

void BoardServer::Accept()
{
    m_acceptor.async_accept(m_io, [this](boost::system::error_code ec, net::ip::tcp::socket socket) {
        if (ec == net::error::operation_aborted) {
            return;
        }
        if (!ec) {
            // Each answer and event is written whole: waiting for an
            // acknowledgement before its last segment only delays it.
            boost::system::error_code ignored;
            socket.set_option(net::ip::tcp::no_delay(true), ignored);
            HttpSession::Serve(std::move(socket), m_context);
        }
        Accept();
    });
}

void BoardServer::Run() { m_io.run(); }

void BoardServer::Stop()
{
    net::post(m_io, [this] {
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        m_hub.CloseAll();
        m_io.stop();
    });
}

}  // namespace qm462::board
