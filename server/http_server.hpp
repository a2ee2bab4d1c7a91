#pragma once
// An HTTP server on one io thread: the acceptor (with its back-off), the
// connections each client address may hold, the overall cap, and the
// requests read and answered by HttpConnection for a handler of the
// program's own. A connection past a cap is told 503 without its request
// being read, so that a flood costs one small write each.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "acceptor.hpp"
#include "http_connection.hpp"
#include "server_options.hpp"

namespace qm462::server {

class HttpServer {
public:
    // Binds at once; throws boost::system::system_error when it cannot.
    HttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen, ServerOptions options,
               Handler handler, ErrorAnswer error, Headers headers = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    boost::asio::ip::tcp::endpoint Endpoint() const { return m_acceptor.Endpoint(); }
    void Start();
    // On the io thread: no new connection; those open end as they will.
    void Stop();

private:
    void Accepted(boost::asio::ip::tcp::socket socket);
    void Refuse(boost::asio::ip::tcp::socket socket, const std::string& message);

    boost::asio::io_context& m_io;
    std::shared_ptr<ConnectionShared> m_shared;
    Acceptor m_acceptor;
};

}  // namespace qm462::server
