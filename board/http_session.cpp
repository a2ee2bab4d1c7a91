/*
 * Serves one HTTP connection per HttpSession, kept alive by the shared_ptr each async callback
 * captures. Read parses under header and body limits with a read timeout; OnRead maps parse errors
 * to 413, 414, 431 or 400, or quietly closes; Route dispatches to assets, /events, the API or 404;
 * Reply writes and then reads the next request or half-closes and drains. Connections are counted
 * in context.open, and past the limit Serve writes a fixed 503 without reading. /events releases
 * the socket to the hub, ending the session's part.
 */
#include "http_session.hpp"

#include <charconv>

#include "web_assets.hpp"

namespace qm462::board {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

constexpr std::string_view kJson = "application/json; charset=utf-8";
// A body larger than this ends parsing with body_limit, answered by 413.
constexpr std::size_t kBodyMax = 1024;  // GET has none; a little is tolerated

constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'";

// The headers every answer carries.
std::string SecurityHeaders()
{
    return "Content-Security-Policy: " + std::string(kCsp) +
           "\r\nX-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n";
}

template <class Message>
void Secure(Message& message)
{
    message.set("Content-Security-Policy", kCsp);
    message.set("X-Content-Type-Options", "nosniff");
    message.set("Referrer-Policy", "no-referrer");
}

// Accepts only a whole decimal fitting 64 bits: "7" gives 7; "", "7a" or an overflow give nullopt.
std::optional<std::uint64_t> EventId(std::string_view text)
{
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return id;
}

}  // namespace

// The buffer is twice the header limit, so the parser's header_limit is reached before the buffer
// fills in most cases.
HttpSession::HttpSession(net::ip::tcp::socket socket, BoardContext& context)
    : m_stream(std::move(socket)), m_buffer(2 * context.limits.header), m_context(context)
{
    // Counted here and uncounted in the destructor, so open tracks live sessions for Serve's
    // limit.
    ++m_context.open;
}

HttpSession::~HttpSession() { --m_context.open; }

void HttpSession::Serve(net::ip::tcp::socket socket, BoardContext& context)
{
    // Past the limit no session is made; the socket is answered and closed directly.
    if (context.open < context.limits.connections) {
        std::make_shared<HttpSession>(std::move(socket), context)->Start();
        return;
    }
    // Told without reading the request, so that a flood costs one small write each.
    struct Refusal {
        net::ip::tcp::socket socket;
        std::string text;
    };
    const std::string body = ErrorJson("too many connections; try again later");
    // Kept in a shared_ptr so the socket and text outlive the asynchronous write.
    auto refusal = std::make_shared<Refusal>(
        Refusal{std::move(socket), "HTTP/1.1 503 Service Unavailable\r\nContent-Type: " + std::string(kJson) +
                                       "\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\nConnection: close\r\n" + SecurityHeaders() + "\r\n" + body});
    net::async_write(refusal->socket, net::buffer(refusal->text), [refusal](beast::error_code, std::size_t) {
        beast::error_code ignored;
        refusal->socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    });
}

void HttpSession::Start() { Read(); }

void HttpSession::Read()
{
    // A fresh parser for every request, with limits set before the read starts.
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(m_context.limits.header));
    m_parser->body_limit(kBodyMax);
    m_stream.expires_after(m_context.limits.readTimeout);
    http::async_read(m_stream, m_buffer, *m_parser,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
}

// Example: bytes "GET /aaaa..." with no CRLF yet give 414; "GET / HTTP/1.1\r\nX: ..." gives 431.
unsigned HttpSession::OversizeStatus() const
{
    // Still in the request line: the URL is what is too long.
    const auto data = m_buffer.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    return seen.find("\r\n") == std::string_view::npos ? 414 : 431;
}

void HttpSession::OnRead(beast::error_code ec)
{
    // Either error means the head did not fit, so the status depends on how far it got.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        Reply(OversizeStatus(), kJson, ErrorJson("request too large"), false);
        return;
    }
    if (ec == http::error::body_limit) {
        Reply(413, kJson, ErrorJson("a GET takes no body"), false);
        return;
    }
    // Timeouts and closed or aborted connections get no answer, only a shutdown.
    if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == net::error::eof ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted) {
        beast::error_code ignored;
        m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
        return;
    }
    if (ec) {
        Reply(400, kJson, ErrorJson("not an HTTP request: " + ec.message()), false);
        return;
    }
    Route(m_parser->get());
}

void HttpSession::Route(const Request& request)
{
    // Read before any reply so errors after parsing can keep the connection when the client asked.
    const bool keepAlive = request.keep_alive();
    // Wrong method and an overlong target close the connection; the other answers follow
    // keepAlive.
    if (request.method() != http::verb::get) {
        Reply(405, kJson, ErrorJson("only GET"), false);
        return;
    }
    if (request.target().size() > m_context.limits.target) {
        Reply(414, kJson, ErrorJson("request target too long"), false);
        return;
    }
    Target target;
    try {
        target = ParseTarget(request.target());
    } catch (const BadRequest& error) {
        Reply(400, kJson, ErrorJson(error.what()), keepAlive);
        return;
    }
    for (const WebAsset& asset : WebAssets()) {
        if (asset.path == target.path) {
            Reply(200, asset.contentType, std::string(asset.body), keepAlive);
            return;
        }
    }
    if (target.path == "/events") {
        Events(request);
        return;
    }
    if (!Api::Serves(target.path)) {
        Reply(404, kJson, ErrorJson("no such page"), keepAlive);
        return;
    }
    // The captured session stays alive until the store thread's reply comes back.
    m_context.api(std::move(target), [self = shared_from_this(), keepAlive](ApiReply reply) {
        self->Reply(reply.status, kJson, std::move(reply.body), keepAlive);
    });
}

void HttpSession::Events(const Request& request)
{
    // A plain 503 here, unlike the other router's busy stream.
    if (m_context.hub.Full()) {
        Reply(503, kJson, ErrorJson("too many event streams open; try again later"), false);
        return;
    }
    std::optional<std::uint64_t> lastId;
    if (const auto found = request.find("Last-Event-ID"); found != request.end()) {
        lastId = EventId(found->value());
    }
    // No length: the stream lasts until one side closes it.
    std::string header =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream; charset=utf-8\r\n"
        "Cache-Control: no-store\r\nConnection: close\r\n" +
        SecurityHeaders() + "\r\n";
    // The timer is cleared before the socket leaves the stream, so it cannot close the hub's
    // connection.
    m_stream.expires_never();
    m_context.hub.Add(m_stream.release_socket(), std::move(header), lastId);
}

void HttpSession::Reply(unsigned status, std::string_view contentType, std::string body, bool keepAlive)
{
    // 11 is HTTP/1.1; the response is held in a member so it outlives the asynchronous write.
    m_response = std::make_shared<Response>(static_cast<http::status>(status), 11);
    m_response->set(http::field::content_type, contentType);
    m_response->set(http::field::cache_control, "no-store");
    if (status == 405) {
        m_response->set(http::field::allow, "GET");
    }
    Secure(*m_response);
    m_response->keep_alive(keepAlive);
    m_response->body() = std::move(body);
    // Sets Content-Length from the body.
    m_response->prepare_payload();
    m_stream.expires_after(m_context.limits.writeTimeout);
    http::async_write(m_stream, *m_response, [self = shared_from_this(), keepAlive](beast::error_code ec, std::size_t) {
        if (ec) {
            return;
        }
        // Without keep-alive only the sending side is shut, and the read timeout bounds how long
        // the drain may last.
        if (!keepAlive) {
            beast::error_code ignored;
            self->m_stream.socket().shutdown(net::ip::tcp::socket::shutdown_send, ignored);
            self->m_stream.expires_after(self->m_context.limits.readTimeout);
            self->Drain();
            return;
        }
        self->Read();
    });
}

// Reads continue until an error, including the read timeout set in Reply, and then the session
// ends.
void HttpSession::Drain()
{
    // What the client still sends is read and dropped, so that closing does
    // not reset the connection before it has read the answer.
    m_stream.async_read_some(net::buffer(m_discard), [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (!ec) {
            self->Drain();
        }
    });
}

}  // namespace qm462::board
