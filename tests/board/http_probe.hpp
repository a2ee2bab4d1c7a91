#pragma once
// A plain HTTP client for the board's tests: one request per connection,
// with a deadline, so a server that hangs fails the test instead of it.

#include <boost/asio/ip/tcp.hpp>

#include <array>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm462::board::test {

using Endpoint = boost::asio::ip::tcp::endpoint;
using Address = boost::asio::ip::address;

// A socket connected from the given source address (any port), or the usual one.
boost::asio::ip::tcp::socket Connect(boost::asio::io_context& io, const Endpoint& server,
                                     const std::optional<Address>& from = std::nullopt);

struct HttpAnswer {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;

    std::string Header(const std::string& lowerName) const;
};

// Sends the request text as it is and reads the answer to its end.
HttpAnswer Exchange(const Endpoint& server, const std::string& request,
                    std::chrono::milliseconds deadline = std::chrono::seconds{10},
                    const std::optional<Address>& from = std::nullopt);
HttpAnswer Get(const Endpoint& server, const std::string& target, const std::optional<Address>& from = std::nullopt,
               std::chrono::milliseconds deadline = std::chrono::seconds{10});

struct SseEvent {
    std::optional<std::uint64_t> id;
    std::string type;  // empty: the whole state; "change": what changed; "health"
    std::string data;
    std::optional<std::uint64_t> retry;  // ms
};

// An open /events stream.
class EventStream {
public:
    EventStream(const Endpoint& server, std::optional<std::uint64_t> lastEventId = std::nullopt,
                const std::string& target = "/events", const std::optional<Address>& from = std::nullopt);
    unsigned Status() const { return m_status; }
    // Whether the board ended the stream (seen by a read).
    bool Ended() const { return m_ended; }
    // The next event within the time, or none; "health" events are passed over.
    std::optional<SseEvent> Next(std::chrono::milliseconds within);
    // The next "health" event within the time, others passed over.
    std::optional<SseEvent> NextHealth(std::chrono::milliseconds within);
    // Whether a comment line (a heartbeat) came within the time.
    bool CommentWithin(std::chrono::milliseconds within);
    void Close();

private:
    std::optional<SseEvent> NextOf(std::chrono::milliseconds within, bool health);
    std::optional<SseEvent> NextAny(std::chrono::steady_clock::time_point until);
    // One read into the buffer; false at the deadline or the end.
    bool ReadMore(std::chrono::steady_clock::time_point until);
    // Reads until the buffer holds a whole block ("\n\n"); false at the deadline or the end.
    bool ReadBlock(std::chrono::steady_clock::time_point until, std::string& block);

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket{m_io};
    unsigned m_status = 0;
    std::string m_buffer;
    bool m_sawComment = false;
    bool m_ended = false;
};

}  // namespace qm462::board::test
