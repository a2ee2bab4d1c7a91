/*
 * Connects the Acceptor to the connections. Each accepted socket is checked against the
 * per-address cap and then the total cap. It either becomes an HttpConnection sharing m_shared, or
 * gets a prebuilt 503 written straight to the socket. ConnectionShared is held by shared_ptr
 * because connections can outlive the server, and Stop and the destructor silence the `freed`
 * callback so that it no longer reaches the server.
 */
#include "http_server.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "client_address.hpp"
#include "socket_options.hpp"

namespace qm462::server {

namespace net = boost::asio;

HttpServer::HttpServer(net::io_context& io, const net::ip::tcp::endpoint& listen, ServerOptions options,
                       Handler handler, ErrorAnswer error, Headers headers)
    : m_io(io),
      m_shared(std::make_shared<ConnectionShared>(
          ConnectionShared{std::move(options), std::move(handler), std::move(error), std::move(headers), nullptr, 0})),
      m_acceptor(io, listen, [this](net::ip::tcp::socket socket) { Accepted(std::move(socket)); })
{
    // A handle given back may be what the acceptor waits for; by the time
    // this runs the connection's socket is closed.
    m_shared->counts = std::make_shared<AddressCounts>(
        m_shared->options.perAddress, [this] { net::post(m_io, [this] { m_acceptor.HandleFreed(); }); });
}

// Connections may outlive the server (in the io context's queue): they
// must not call back into it.
HttpServer::~HttpServer() { m_shared->counts->Quiet(); }

void HttpServer::Start() { m_acceptor.Start(); }

void HttpServer::Stop()
{
    m_shared->counts->Quiet();
    m_acceptor.Close();
}

void HttpServer::Accepted(net::ip::tcp::socket socket)
{
    boost::system::error_code ec;
    // This fails when the peer has already disconnected; the socket is dropped and closed.
    const net::ip::tcp::endpoint remote = socket.remote_endpoint(ec);
    if (ec) {
        return;  // gone already
    }
    NoDelay(socket);
    const net::ip::address peer = Normalized(remote.address());
    const auto& proxy = m_shared->options.trustedProxy;
    // The proxy's connections are counted by the client each request names.
    const bool fromProxy = proxy && Normalized(*proxy) == peer;
    // Proxy connections are taken without a cap, since their clients are known only per request.
    // Example: with perAddress 32, a client's 33rd open connection gets no lease.
    std::optional<AddressLease> lease = m_shared->counts->Take(peer, !fromProxy);
    if (!lease) {
        Refuse(std::move(socket), "too many connections from your address; try again later");
        return;
    }
    // When this check refuses, the lease taken above is released as `lease` goes out of scope.
    // Taken-over connections do not count toward open.
    if (m_shared->open >= m_shared->options.connections) {
        Refuse(std::move(socket), "too many connections; try again later");
        return;
    }
    // The connection keeps itself alive through its pending read; nothing here holds it.
    std::make_shared<HttpConnection>(std::move(socket), std::move(*lease), peer, m_shared)->Start();
}

void HttpServer::Refuse(net::ip::tcp::socket socket, const std::string& message)
{
    const Answer answer = m_shared->error(503, message);
    // Written by hand, so a refusal costs one write and no parsing. It carries the server headers
    // but not the answer's own headers.
    std::string text = "HTTP/1.1 503 Service Unavailable\r\n";
    if (!answer.contentType.empty()) {
        text += "Content-Type: " + answer.contentType + "\r\n";
    }
    for (const auto& [name, value] : m_shared->headers) {
        text += name + ": " + value + "\r\n";
    }
    text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
    struct Refusal {
        net::ip::tcp::socket socket;
        std::string text;
    };
    // The handler captures the block, so the socket and the text stay alive until the write ends.
    auto refusal = std::make_shared<Refusal>(Refusal{std::move(socket), std::move(text)});
    net::async_write(refusal->socket, net::buffer(refusal->text), [refusal](boost::system::error_code, std::size_t) {
        boost::system::error_code ignored;
        // The request is never read; the socket closes when the last copy of refusal is released.
        refusal->socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    });
}

}  // namespace qm462::server
