#pragma once
// One HTTP connection: requests read with bounded size and time, answered
// from the built-in page, the API (on the store's thread) or handed to the
// SSE hub. Runs on the server's io thread.

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <functional>
#include <memory>
#include <optional>

#include "api.hpp"
#include "sse_hub.hpp"

namespace qm462::board {

struct HttpLimits {
    std::size_t header = 32 * 1024;  // request line and headers
    std::size_t target = 16 * 1024;
    std::chrono::milliseconds readTimeout{10000};
    std::chrono::milliseconds writeTimeout{10000};
    std::size_t connections = 512;  // requests open at once (event streams have their own cap)
};

// What sessions share: the hub, and a way to run an API request on the
// store's thread and get its reply back on the io thread.
struct BoardContext {
    SseHub& hub;
    std::function<void(Target, std::function<void(ApiReply)>)> api;
    HttpLimits limits;
    std::size_t open = 0;  // sessions now
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(boost::asio::ip::tcp::socket socket, BoardContext& context);
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;
    // Answers 503 and closes when the connections are at their cap.
    static void Serve(boost::asio::ip::tcp::socket socket, BoardContext& context);
    void Start();

private:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;
    using Response = boost::beast::http::response<boost::beast::http::string_body>;

    void Read();
    void OnRead(boost::beast::error_code ec);
    void Route(const Request& request);
    void Events(const Request& request);
    void Reply(unsigned status, std::string_view contentType, std::string body, bool keepAlive);
    unsigned OversizeStatus() const;
    void Drain();

    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    BoardContext& m_context;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    std::shared_ptr<Response> m_response;
    std::array<char, 4096> m_discard{};
};

}  // namespace qm462::board
