#pragma once
// One HTTP/1.1 connection: a request waited for at most `idleTimeout`, read
// whole within `requestTimeout` and within its size limits, handed to the
// server's handler, answered (HEAD: the same head, no body), then the next.
// A handler may take the connection over (a stream of its own). Runs on
// the server's io thread.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "address_counts.hpp"
#include "server_options.hpp"

namespace qm462::server {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Answer {
    unsigned status = 200;
    std::string contentType;
    std::string body;
    Headers headers;        // besides the server's own
    bool close = false;     // the connection ends after it
    bool noLength = false;  // a stream's head: no Content-Length (and the connection ends)
};

// A connection a handler took over, with its place among its client's.
struct TakenConnection {
    boost::asio::ip::tcp::socket socket;
    AddressLease lease;
};

class HttpConnection;

// One request's way back to its client.
class Exchange {
public:
    explicit Exchange(std::shared_ptr<HttpConnection> connection) : m_connection(std::move(connection)) {}
    const boost::asio::ip::address& Client() const;
    bool Head() const;
    // Once, now or later (on the io thread).
    void Reply(Answer answer) const;
    TakenConnection TakeOver() const;

private:
    std::shared_ptr<HttpConnection> m_connection;
};

using Handler = std::function<void(const Request& request, Exchange exchange)>;
// The answer to a request refused before the handler saw it.
using ErrorAnswer = std::function<Answer(unsigned status, const std::string& message)>;

// What every connection of a server shares.
struct ConnectionShared {
    ServerOptions options;
    Handler handler;
    ErrorAnswer error;
    Headers headers;  // on every answer
    std::shared_ptr<AddressCounts> counts;
    std::size_t open = 0;  // connections now, taken-over ones apart
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(boost::asio::ip::tcp::socket socket, AddressLease lease, boost::asio::ip::address peer,
                   std::shared_ptr<ConnectionShared> shared);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;
    void Start();

private:
    friend class Exchange;

    void Read();
    void ReadRequest();
    void OnRead(boost::beast::error_code ec);
    void Handle(const Request& request);
    void Reply(Answer answer);
    void Written(boost::beast::error_code ec, bool keepAlive);
    void Error(unsigned status, const std::string& message);
    unsigned OversizeStatus() const;
    void Drain();
    void Shut();

    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    boost::beast::tcp_stream m_stream;
    AddressLease m_lease;
    boost::asio::ip::address m_peer;
    boost::asio::ip::address m_client;
    std::shared_ptr<ConnectionShared> m_shared;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    bool m_head = false;
    bool m_keepAlive = false;
    std::shared_ptr<Response> m_response;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>> m_headOnly;
    std::array<char, 4096> m_discard{};
};

}  // namespace qm462::server
