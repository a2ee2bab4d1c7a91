/*
 * Talks raw HTTP/1.1 to the board over boost::asio sockets, each on its own io_context, run in
 * short slices until a flag is set or a deadline passes. Exchange sends one request and gathers
 * bytes until the server closes or a Content-Length body is complete, then splits off the head
 * with ParseHead. EventStream keeps one connection open and reads the response head in its
 * constructor. It then cuts the buffered bytes into blank-line-ended server-sent-event blocks,
 * parsing id, retry, event and data lines and noting comment lines as heartbeats.
 */
#include "http_probe.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <stdexcept>

namespace qm462::board::test {
namespace {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

std::string Lower(std::string text)
{
    for (char& c : text) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// Runs the io context until the operation set `done` or the deadline passes.
void RunUntil(net::io_context& io, const bool& done, Clock::time_point until)
{
    while (!done && Clock::now() < until) {
        // restart is needed once a previous run_for has run out of work. The 20 ms slices let the
        // loop check the flag and the deadline between waits.
        io.restart();
        io.run_for(std::chrono::milliseconds{20});
    }
}

// The status line and headers of an answer; the rest stays in `text`.
HttpAnswer ParseHead(std::string& text)
{
    HttpAnswer answer;
    const std::size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos || text.compare(0, 9, "HTTP/1.1 ") != 0) {
        throw std::runtime_error("not an HTTP answer: " + text.substr(0, 200));
    }
    // The status is the three digits after "HTTP/1.1 ", e.g. "HTTP/1.1 503 Service Unavailable"
    // gives 503.
    answer.status = static_cast<unsigned>(std::stoul(text.substr(9, 3)));
    // Each header line is split at its first colon, and its name is lowercased with leading spaces
    // trimmed from the value. Lines without a colon are skipped, and a repeated header keeps its
    // last value.
    std::size_t line = text.find("\r\n") + 2;
    while (line < end) {
        const std::size_t next = text.find("\r\n", line);
        const std::string header = text.substr(line, next - line);
        const std::size_t colon = header.find(':');
        if (colon != std::string::npos) {
            const std::size_t value = header.find_first_not_of(' ', colon + 1);
            answer.headers[Lower(header.substr(0, colon))] = value == std::string::npos ? "" : header.substr(value);
        }
        line = next + 2;
    }
    // The 4 bytes are the blank line's CRLF CRLF, so only body bytes remain in text for the
    // caller.
    text.erase(0, end + 4);
    return answer;
}

}  // namespace

std::string HttpAnswer::Header(const std::string& lowerName) const
{
    const auto found = headers.find(lowerName);
    // A missing header gives an empty string, which callers read as "no length stated".
    return found == headers.end() ? std::string{} : found->second;
}

net::ip::tcp::socket Connect(net::io_context& io, const Endpoint& server, const std::optional<Address>& from)
{
    net::ip::tcp::socket socket(io);
    socket.open(server.protocol());
    if (from) {
        // Port 0 keeps the source port free for the system to pick while fixing the source
        // address.
        socket.bind(Endpoint(*from, 0));
    }
    socket.connect(server);
    return socket;
}

HttpAnswer Exchange(const Endpoint& server, const std::string& request, std::chrono::milliseconds deadline,
                    const std::optional<Address>& from)
{
    net::io_context io;
    net::ip::tcp::socket socket = Connect(io, server, from);
    const auto until = Clock::now() + deadline;
    bool written = false;
    // The answer may come before the whole request is sent (a request too large).
    net::async_write(socket, net::buffer(request),
                     [&](const boost::system::error_code&, std::size_t) { written = true; });
    std::string text;
    std::array<char, 65536> chunk{};
    bool ended = false;
    // readMore re-arms itself from inside its own handler, so reads chain until an error or a
    // complete body. The chain stops when RunUntil hits the deadline.
    std::function<void()> readMore = [&] {
        socket.async_read_some(net::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t n) {
            text.append(chunk.data(), n);
            // Any error, the server closing the connection included, ends the answer with whatever
            // bytes have come.
            if (ec) {
                ended = true;
                return;
            }
            // One answer is enough when it states its length.
            const std::size_t head = text.find("\r\n\r\n");
            if (head != std::string::npos) {
                // A copy is parsed so that text still holds the head for the final ParseHead
                // below.
                std::string copy = text;
                HttpAnswer answer = ParseHead(copy);
                const std::string length = answer.Header("content-length");
                // E.g. Content-Length 5 with 7 bytes after the head ends the read, and the body is
                // cut to 5 below. Without a length, reading goes on until the server closes.
                if (!length.empty() && copy.size() >= std::stoul(length)) {
                    ended = true;
                    return;
                }
            }
            readMore();
        });
    };
    readMore();
    RunUntil(io, ended, until);
    if (!ended) {
        throw std::runtime_error("no whole answer within the deadline to: " + request.substr(0, 80));
    }
    HttpAnswer answer = ParseHead(text);
    const std::string length = answer.Header("content-length");
    answer.body = length.empty() ? text : text.substr(0, std::stoul(length));
    (void)written;
    return answer;
}

HttpAnswer Get(const Endpoint& server, const std::string& target, const std::optional<Address>& from,
               std::chrono::milliseconds deadline)
{
    return Exchange(server, "GET " + target + " HTTP/1.1\r\nHost: board\r\nConnection: close\r\n\r\n", deadline, from);
}

EventStream::EventStream(const Endpoint& server, std::optional<std::uint64_t> lastEventId, const std::string& target,
                         const std::optional<Address>& from)
    : m_socket(Connect(m_io, server, from))
{
    // Last-Event-ID goes in as a header only when given; the target may carry its own lastEventId
    // query as well.
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: board\r\nAccept: text/event-stream\r\n";
    if (lastEventId) {
        request += "Last-Event-ID: " + std::to_string(*lastEventId) + "\r\n";
    }
    net::write(m_socket, net::buffer(request + "\r\n"));
    const auto until = Clock::now() + std::chrono::seconds{5};
    // The head must come within 5 seconds. Bytes read past it stay in m_buffer as the start of the
    // event stream.
    while (m_buffer.find("\r\n\r\n") == std::string::npos) {
        if (!ReadMore(until)) {
            throw std::runtime_error("no answer to GET /events");
        }
    }
    m_status = ParseHead(m_buffer).status;
}

bool EventStream::ReadMore(Clock::time_point until)
{
    std::array<char, 65536> chunk{};
    bool done = false;
    bool failed = false;
    // The handler refers to locals of this call. When it has not run by the deadline, cancel and a
    // full run make it run, aborted, before those locals go out of scope.
    m_socket.async_read_some(net::buffer(chunk), [&](const boost::system::error_code& ec, std::size_t n) {
        m_buffer.append(chunk.data(), n);
        failed = static_cast<bool>(ec);
        done = true;
    });
    RunUntil(m_io, done, until);
    if (!done) {
        m_socket.cancel();
        m_io.restart();
        m_io.run();
        return false;
    }
    // m_ended latches once any read fails, e.g. when the server closes the stream after a busy
    // event.
    m_ended = m_ended || failed;
    return !failed;
}

bool EventStream::ReadBlock(Clock::time_point until, std::string& block)
{
    while (true) {
        const std::size_t end = m_buffer.find("\n\n");
        if (end != std::string::npos) {
            // Each block keeps its two closing newlines, and the rest of the buffer stays for the
            // next call.
            block = m_buffer.substr(0, end + 2);
            m_buffer.erase(0, end + 2);
            return true;
        }
        if (!ReadMore(until)) {
            return false;
        }
    }
}

std::optional<SseEvent> EventStream::Next(std::chrono::milliseconds within) { return NextOf(within, false); }

std::optional<SseEvent> EventStream::NextHealth(std::chrono::milliseconds within) { return NextOf(within, true); }

std::optional<SseEvent> EventStream::NextOf(std::chrono::milliseconds within, bool health)
{
    const auto until = Clock::now() + within;
    while (auto event = NextAny(until)) {
        // Events not of the asked kind are dropped, not kept, so Next discards health events and
        // NextHealth discards all others.
        if ((event->type == "health") == health) {
            return event;
        }
    }
    return std::nullopt;
}

std::optional<SseEvent> EventStream::NextAny(Clock::time_point until)
{
    std::string block;
    while (ReadBlock(until, block)) {
        SseEvent event;
        bool any = false;
        std::size_t line = 0;
        while (line < block.size()) {
            const std::size_t next = block.find('\n', line);
            const std::string text = block.substr(line, next - line);
            line = next + 1;
            // A comment line only sets m_sawComment. A block holding only comments or only an
            // event line yields no event, and reading goes on to the next block.
            if (text.rfind(":", 0) == 0) {
                m_sawComment = true;
            } else if (text.rfind("id: ", 0) == 0) {
                event.id = std::stoull(text.substr(4));
                any = true;
            } else if (text.rfind("retry: ", 0) == 0) {
                event.retry = std::stoull(text.substr(7));
                any = true;
            } else if (text.rfind("event: ", 0) == 0) {
                event.type = text.substr(7);
            } else if (text.rfind("data: ", 0) == 0) {
                // Several data lines are joined with no separator between them.
                event.data += text.substr(6);
                any = true;
            }
        }
        if (any) {
            return event;
        }
    }
    return std::nullopt;
}

bool EventStream::CommentWithin(std::chrono::milliseconds within)
{
    const auto until = Clock::now() + within;
    m_sawComment = false;
    while (!m_sawComment && Clock::now() < until) {
        // Next is called for its effect on m_sawComment, and any event it returns is dropped.
        Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    }
    return m_sawComment;
}

void EventStream::Close()
{
    boost::system::error_code ignored;
    // Errors are ignored, so closing an already closed or reset stream does not throw.
    m_socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

}  // namespace qm462::board::test
