/*
 * Serves one TCP connection as a loop: Read, ReadRequest, OnRead, Handle, the handler, Reply,
 * Written, then Read again, re-arming the stream's timer for each phase. Every callback captures
 * shared_from_this, so the connection lives while an operation is pending or an Exchange holds it.
 * Errors go through Error, which always closes after answering. A closing connection half-closes
 * and drains its input. The constructor and destructor keep the shared open count, and the lease
 * keeps the client's place until the connection is destroyed or taken over.
 */
#include "http_connection.hpp"

#include "client_address.hpp"

namespace qm462::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

const net::ip::address& Exchange::Client() const { return m_connection->m_client; }

bool Exchange::Head() const { return m_connection->m_head; }

void Exchange::Reply(Answer answer) const { m_connection->Reply(std::move(answer)); }

TakenConnection Exchange::TakeOver() const
{
    // Clears the stream's timeout so that no timer acts on the socket after it is released.
    m_connection->m_stream.expires_never();
    return {m_connection->m_stream.release_socket(), std::move(m_connection->m_lease)};
}

HttpConnection::HttpConnection(net::ip::tcp::socket socket, AddressLease lease, net::ip::address peer,
                               std::shared_ptr<ConnectionShared> shared)
    : m_stream(std::move(socket)),
      m_lease(std::move(lease)),
      m_peer(peer),
      m_client(peer),
      m_shared(std::move(shared)),
      m_buffer(2 * m_shared->options.limits.header)
{
    ++m_shared->open;
}

HttpConnection::~HttpConnection() { --m_shared->open; }

void HttpConnection::Start() { Read(); }

void HttpConnection::Read()
{
    // Leftover bytes are a pipelined request already begun, so the request timeout applies, not
    // the idle one.
    if (m_buffer.size() > 0) {
        ReadRequest();  // the next request came with the last
        return;
    }
    // Until the request's first byte the connection is idle, and idle ones go soon.
    m_stream.expires_after(m_shared->options.limits.idleTimeout);
    // Only the first bytes are awaited here, which is what separates the idle timeout from the
    // request timeout.
    m_stream.async_read_some(m_buffer.prepare(1024), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->m_buffer.commit(n);
        if (ec) {
            self->Shut();
            return;
        }
        self->ReadRequest();
    });
}

void HttpConnection::ReadRequest()
{
    const RequestLimits& limits = m_shared->options.limits;
    // A parser reads one message, so each request gets a fresh one with its limits set again.
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(limits.header));
    m_parser->body_limit(limits.body);
    m_stream.expires_after(limits.requestTimeout);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

unsigned HttpConnection::OversizeStatus() const
{
    // Still in the request line: the URL is what is too long.
    const auto data = m_buffer.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    // No CRLF in the buffer means the request line never ended, hence 414; with "GET /
    // HTTP/1.1\r\n" present, the headers overflowed, hence 431.
    return seen.find("\r\n") == std::string_view::npos ? 414 : 431;
}

void HttpConnection::OnRead(beast::error_code ec)
{
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        Error(OversizeStatus(), "request too large");
        return;
    }
    if (ec == http::error::body_limit) {
        Error(413, "request body too large");
        return;
    }
    // A client that is gone or timed out, or a cancelled read, gets no answer: the socket is shut
    // down.
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
        Shut();
        return;
    }
    if (ec) {
        Error(400, "not an HTTP request: " + ec.message());
        return;
    }
    Handle(m_parser->get());
}

void HttpConnection::Handle(const Request& request)
{
    // Set before any check so that an error answer to HEAD also omits its body.
    m_head = request.method() == http::verb::head;
    m_keepAlive = request.keep_alive();
    // Example: a 20 KiB target fits the default 32 KiB header limit but exceeds the 16 KiB target
    // limit, giving 414.
    if (request.target().size() > m_shared->options.limits.target) {
        Error(414, "request target too long");
        return;
    }
    const auto& proxy = m_shared->options.trustedProxy;
    // Only the trusted proxy's X-Forwarded-For is read; from any other peer, m_client stays the
    // peer.
    if (proxy && Normalized(*proxy) == m_peer) {
        std::string forwarded;
        const auto [first, last] = request.equal_range("X-Forwarded-For");
        for (auto field = first; field != last; ++field) {
            // Repeated header lines are joined with commas, in order, as one list.
            forwarded += (forwarded.empty() ? "" : ",") + std::string(field->value());
        }
        m_client = ForwardedClient(forwarded, *proxy);
        // A proxy's connection counts for the client it carries now.
        if (!m_lease.MoveTo(m_client)) {
            Error(503, "too many connections from your address; try again later");
            return;
        }
    }
    m_shared->handler(request, Exchange(shared_from_this()));
}

void HttpConnection::Error(unsigned status, const std::string& message)
{
    Answer answer = m_shared->error(status, message);
    answer.close = true;
    Reply(std::move(answer));
}

void HttpConnection::Reply(Answer answer)
{
    // A head with no length can only end when the connection closes, so it never keeps alive.
    const bool keepAlive = m_keepAlive && !answer.close && !answer.noLength;
    m_response = std::make_shared<Response>(static_cast<http::status>(answer.status), 11);
    if (!answer.contentType.empty()) {
        m_response->set(http::field::content_type, answer.contentType);
    }
    // set replaces a field, so an answer's header overrides a server header of the same name.
    for (const auto& [name, value] : m_shared->headers) {
        m_response->set(name, value);
    }
    for (const auto& [name, value] : answer.headers) {
        m_response->set(name, value);
    }
    m_response->body() = std::move(answer.body);
    if (!answer.noLength) {
        m_response->prepare_payload();  // HEAD too: the length the GET's body has
    }
    m_response->keep_alive(keepAlive);
    m_stream.expires_after(m_shared->options.limits.writeTimeout);
    if (m_head || answer.noLength) {
        // The serializer must outlive the header write, so it is kept as a member until the write
        // completes.
        m_headOnly.emplace(*m_response);
        http::async_write_header(m_stream, *m_headOnly,
                                 [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
            self->m_headOnly.reset();
            self->Written(ec, keepAlive);
        });
        return;
    }
    http::async_write(m_stream, *m_response, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
        self->Written(ec, keepAlive);
    });
}

void HttpConnection::Written(beast::error_code ec, bool keepAlive)
{
    if (ec) {
        // No further operation is started, so the connection is destroyed when this handler's
        // pointer goes.
        return;
    }
    if (!keepAlive) {
        beast::error_code ignored;
        // Shutting down only the send side sends FIN while still reading, so the client can read
        // the whole answer.
        m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
        // The drain is bounded: at the timeout the stream closes the socket.
        m_stream.expires_after(m_shared->options.limits.requestTimeout);
        Drain();
        return;
    }
    Read();
}

void HttpConnection::Drain()
{
    // What the client still sends is read and dropped, so that closing does
    // not reset the connection before it has read the answer.
    m_stream.async_read_some(net::buffer(m_discard), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        // Drains until EOF, an error or the timeout; after that nothing holds the connection.
        if (!ec) {
            self->Drain();
        }
    });
}

void HttpConnection::Shut()
{
    beast::error_code ignored;
    // Shutdown, not close: the socket closes when the last shared pointer is released.
    m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
}

}  // namespace qm462::server
