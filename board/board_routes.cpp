/*
 * Decides what each request gets and answers through the exchange. Methods other than GET and HEAD
 * get 405 and a target ParseTarget rejects gets 400. Built-in web assets are served as they are,
 * /events goes to the hub, API paths run through context.api, whose callback sends the reply, and
 * anything else gets 404. Events answers HEAD with headers only, answers a full hub with a short
 * busy stream, or hands the connection to the hub with a raw stream head and the last event id.
 */
#include "board_routes.hpp"

#include <charconv>

#include "web_assets.hpp"

namespace qm462::board {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kJson = "application/json; charset=utf-8";
constexpr std::string_view kEventStream = "text/event-stream; charset=utf-8";

constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "frame-ancestors 'none'";

// Whole text must be a decimal that fits in 64 bits: "42" gives 42, while "", "4x", "-1" or an
// overflowing number give nullopt.
std::optional<std::uint64_t> EventId(std::string_view text)
{
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return id;
}

// Every JSON answer is no-store; a 405 also lists the allowed methods.
server::Answer Json(unsigned status, std::string body, bool close = false)
{
    server::Answer answer{status, std::string(kJson), std::move(body), {{"Cache-Control", "no-store"}}, close};
    if (status == 405) {
        answer.headers.emplace_back("Allow", "GET, HEAD");
    }
    return answer;
}

// Built by hand because the hub writes it straight to the socket; the final blank line ends the
// header block.
std::string StreamHead()
{
    // No length: the stream lasts until one side closes it.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(kEventStream) +
                       "\r\nCache-Control: no-store\r\nConnection: close\r\n";
    for (const auto& [name, value] : SecurityHeaders()) {
        head += name + ": " + value + "\r\n";
    }
    return head + "\r\n";
}

void Events(BoardContext& context, const server::Request& request, const Target& target,
            const server::Exchange& exchange)
{
    // HEAD gets only the stream's headers; noLength keeps a Content-Length out of the reply.
    if (exchange.Head()) {
        server::Answer head{200, std::string(kEventStream), {}, {{"Cache-Control", "no-store"}}};
        head.noLength = true;
        exchange.Reply(std::move(head));
        return;
    }
    if (context.hub.Full()) {
        // A 200 stream that says so and ends: a browser retries that one,
        // where a 503 would end its event source for good.
        const std::string retry = std::to_string(kBusyRetry.count());
        // The "retry" field tells the browser's event source how many milliseconds to wait; the
        // last argument closes the connection after sending.
        server::Answer busy{200,
                            std::string(kEventStream),
                            "retry: " + retry +
                                "\nevent: busy\ndata: {\"busy\":\"too many event streams open\","
                                "\"retryMs\":" +
                                retry + "}\n\n",
                            {{"Cache-Control", "no-store"}},
                            true};
        exchange.Reply(std::move(busy));
        return;
    }
    // The header is what a browser sends when it reconnects by itself; the
    // query is what a page passes when it opens a new stream.
    std::optional<std::uint64_t> lastId;
    // The header wins when both are present; an unparsable value becomes no id rather than an
    // error.
    if (const auto found = request.find("Last-Event-ID"); found != request.end()) {
        lastId = EventId(found->value());
    } else if (const auto query = target.query.find("lastEventId"); query != target.query.end()) {
        lastId = EventId(query->second);
    }
    // TakeOver hands the connection to the hub, which owns it from then on.
    context.hub.Add(exchange.TakeOver(), StreamHead(), lastId);
}

}  // namespace

// The policy limits scripts, styles, connections and images to the same origin, images also to
// data: URLs, and forbids framing the page.
server::Headers SecurityHeaders()
{
    return {{"Content-Security-Policy", std::string(kCsp)},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"}};
}

server::Answer ErrorAnswer(unsigned status, const std::string& message)
{
    return Json(status, ErrorJson(message), true);
}

// Assets are matched before /events and the API, so an asset path always returns the asset.
void Route(BoardContext& context, const server::Request& request, const server::Exchange& exchange)
{
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        exchange.Reply(Json(405, ErrorJson("only GET and HEAD"), true));
        return;
    }
    Target target;
    try {
        target = ParseTarget(request.target());
    } catch (const BadRequest& error) {
        exchange.Reply(Json(400, ErrorJson(error.what())));
        return;
    }
    for (const WebAsset& asset : WebAssets()) {
        if (asset.path == target.path) {
            exchange.Reply(
                {200, std::string(asset.contentType), std::string(asset.body), {{"Cache-Control", "no-store"}}});
            return;
        }
    }
    if (target.path == "/events") {
        Events(context, request, target, exchange);
        return;
    }
    if (!Api::Serves(target.path)) {
        exchange.Reply(Json(404, ErrorJson("no such page")));
        return;
    }
    // The reply arrives later through the callback, which holds a copy of the exchange; API
    // statuses keep the connection open.
    context.api(std::move(target),
                [exchange](ApiReply reply) { exchange.Reply(Json(reply.status, std::move(reply.body))); });
}

}  // namespace qm462::board
