// Plays many browsers on qm462-board's live page: N event streams to
// /events on one thread, each event parsed, and for every unit whose last
// report is newer than the client saw before, the delay from that report
// (the watch's clock when the unit's reply arrived, the live row's
// lastReport) to the event's arrival here. Same machine, same clock.
//
// Usage: sse_clients --port P [--host H] [--clients N] [--seconds S] [--per-address N]
// Exit status: 0 measured, 1 a stream could not be opened, ended early or
// got no event, or events under one id differed; 2 usage.

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "results/run_record.hpp"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using namespace std::chrono;
using qm462::results::UtcTime;

// An absent or non-string field gives nullopt. Otherwise the result is whatever ParseIsoUtc makes
// of the text.
std::optional<UtcTime> TimeField(const nlohmann::json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
        return std::nullopt;
    }
    return qm462::results::ParseIsoUtc(found->get<std::string>());
}

// One event's content, parsed once for every client that gets it.
struct ParsedEvent {
    // The raw text, kept so later copies under the same id and type can be compared with it.
    std::string data;
    std::optional<UtcTime> boardRead;                             // "now": when the board read the rows
    bool whole = true;                                            // the whole state, or a "change"
    // Each unit's key is station and address joined by the 0x1F character, the same key used for
    // gone and for each client's map.
    std::vector<std::pair<std::string, UtcTime>> lastReports;     // station + address, last report
    std::vector<std::string> gone;                                // station + address
    // Each client that receives this event adds its arrival time. The spread report uses the first
    // and last of these.
    std::vector<std::chrono::system_clock::time_point> arrivals;  // one a client
};

// Shared by every client without locking, which holds because all handlers run on the single
// thread that calls io.run.
struct Totals {
    std::vector<double> delays;                                           // report to client, ms
    std::vector<double> toBoardRead;                                      // report to the board's read of the rows, ms
    std::vector<double> fromBoard;                                        // board's read to client, ms
    // One entry per distinct event, however many clients receive it.
    std::map<std::pair<std::uint64_t, std::string>, ParsedEvent> events;  // by id and type
    std::size_t differing = 0;  // events under one id and type with different texts
    std::size_t unparsable = 0;
    std::size_t failed = 0;   // could not connect, or not an event stream
    std::size_t dropped = 0;  // ended by the board before the end
    std::string firstError;
};

// The text/event-stream fields: lines end with LF, CRLF or CR; a blank line
// ends an event; ":" starts a comment.
class SseReader {
public:
    // Accepts chunks split anywhere. A partial line waits in m_line, and a CR at the end of a
    // chunk is remembered. For example, "data: x\r" then "\n\n": the second chunk's first LF is
    // dropped as the rest of the CRLF, and the next LF gives the blank line that dispatches "x".
    template <class OnEvent>
    void Feed(std::string_view bytes, OnEvent&& onEvent)
    {
        while (!bytes.empty()) {
            if (m_afterCr && bytes.front() == '\n') {
                bytes.remove_prefix(1);
            }
            m_afterCr = false;
            // Lines end with LF nearly always: memchr finds that fast, a CR takes the slow way.
            const bool cr = std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
            // When a CR is present anywhere, the line ends at whichever of CR or LF comes first.
            const auto end = cr ? bytes.find_first_of("\r\n") : bytes.find('\n');
            m_line.append(bytes.substr(0, end));
            // No line end in this chunk: the text stays in m_line for the next Feed.
            if (end == std::string_view::npos) {
                return;
            }
            m_afterCr = bytes[end] == '\r';
            bytes.remove_prefix(end + 1);
            // A blank line dispatches only after at least one data field. Data and type are reset,
            // but m_id is kept, so an event without an id field reuses the previous id.
            if (m_line.empty()) {
                if (m_hasData) {
                    onEvent(m_id, m_type, m_data);
                }
                m_data.clear();
                m_type.clear();
                m_hasData = false;
            } else {
                Field(m_line);
            }
            m_line.clear();
        }
    }

private:
    // Parses "name: value" and drops one leading space from the value. A line without a colon is a
    // name with an empty value. Names other than data, id and event are ignored.
    void Field(std::string_view line)
    {
        if (line.front() == ':') {
            return;
        }
        const auto colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 1);
        if (!value.empty() && value.front() == ' ') {
            value.remove_prefix(1);
        }
        if (name == "data") {
            // Several data lines are joined with LF, so "data: a" then "data: b" gives "a\nb".
            if (m_hasData) {
                m_data.push_back('\n');
            }
            m_data.append(value);
            m_hasData = true;
        } else if (name == "id") {
            m_id = std::string(value);
        } else if (name == "event") {
            m_type = std::string(value);
        }
    }

    std::string m_line, m_data, m_id, m_type;
    bool m_hasData = false, m_afterCr = false;
};

// One event-stream connection. Every pending async handler holds a shared_ptr to its client,
// keeping it alive until the handler runs, and main's list holds all of them until the end.
class Client : public std::enable_shared_from_this<Client> {
public:
    Client(net::io_context& io, Totals& totals) : m_socket(io), m_totals(totals) {}

    // Opens the socket, binds it to the source address (port 0, any free port) when one is given,
    // and connects to the first resolved endpoint only. It then writes the request and reads the
    // header, and any failing step goes to Fail.
    void Start(const tcp::resolver::results_type& endpoints, const std::string& host,
               const std::optional<net::ip::address>& from)
    {
        m_request = "GET /events HTTP/1.1\r\nHost: " + host + "\r\nAccept: text/event-stream\r\n\r\n";
        const tcp::endpoint server = *endpoints.begin();
        beast::error_code bindEc;
        m_socket.open(server.protocol(), bindEc);
        if (from && !bindEc) {
            m_socket.bind(tcp::endpoint(*from, 0), bindEc);
        }
        if (bindEc) {
            return Fail("bind: " + bindEc.message());
        }
        m_socket.async_connect(server, [self = shared_from_this()](beast::error_code ec) {
            if (ec) {
                return self->Fail("connect: " + ec.message());
            }
            net::async_write(self->m_socket, net::buffer(self->m_request), [self](beast::error_code ec, std::size_t) {
                if (ec) {
                    return self->Fail("request: " + ec.message());
                }
                self->ReadHeader();
            });
        });
    }

    // The flag is set before the close, so handlers that then complete with an error count nothing
    // as failed or dropped.
    void Stop()
    {
        m_stopping = true;
        beast::error_code ignored;
        m_socket.close(ignored);
    }

    std::size_t Events() const { return m_events; }

private:
    void ReadHeader()
    {
        // Beast's response parser limits body size by default. The event stream never ends, so the
        // limit is lifted.
        m_parser.body_limit(boost::none);
        http::async_read_header(m_socket, m_buffer, m_parser,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                return self->Fail("response: " + ec.message());
            }
            const auto& head = self->m_parser.get();
            // Only the first 17 characters of the content type are compared, so
            // "text/event-stream; charset=utf-8" passes.
            if (head.result() != http::status::ok ||
                head[http::field::content_type].substr(0, 17) != "text/event-stream") {
                return self->Fail("answered " + std::to_string(head.result_int()) + " " +
                                  std::string(head[http::field::content_type]));
            }
            self->ReadBody();
        });
    }

    void ReadBody()
    {
        // With buffer_body, the parser writes body bytes straight into m_chunk and reduces
        // body().size by what it wrote. The received count is therefore capacity minus the
        // remaining size.
        m_parser.get().body().data = m_chunk.data();
        m_parser.get().body().size = m_chunk.size();
        http::async_read_some(m_socket, m_buffer, m_parser,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
            // Arrival is taken once per read, so every event completed in one chunk shares the
            // same time.
            const auto arrived = system_clock::now();
            const std::size_t got = self->m_chunk.size() - self->m_parser.get().body().size;
            self->m_reader.Feed(std::string_view(self->m_chunk.data(), got),
                                [&](const std::string& id, const std::string& type, const std::string& data) {
                self->OnEvent(id, type, data, arrived);
            });
            // need_buffer only means the chunk was filled, so reading goes on.
            if (ec == http::error::need_buffer) {
                ec = {};
            }
            // A stream that errors or finishes while not stopping counts as dropped.
            if (ec || self->m_parser.is_done()) {
                if (!self->m_stopping) {
                    ++self->m_totals.dropped;
                    self->Note("stream ended: " + (ec ? ec.message() : std::string("by the board")));
                }
                return;
            }
            self->ReadBody();
        });
    }

    void OnEvent(const std::string& idText, const std::string& type, const std::string& data,
                 system_clock::time_point arrived)
    {
        ++m_events;
        std::uint64_t id = 0;
        try {
            // An id that is not a number counts as unparsable and is not measured.
            id = std::stoull(idText);
        } catch (const std::exception&) {
            ++m_totals.unparsable;
            return;
        }
        ParsedEvent* event = Parse(id, type, data);
        if (!event) {
            return;
        }
        event->arrivals.push_back(arrived);
        const UtcTime at = time_point_cast<milliseconds>(arrived);
        // From the second event on, each unit whose lastReport is new or changed for this client
        // gives a report-to-client delay. When the event carries "now", it is also split at the
        // board's read: report 100 ms, now 150 ms, arrival 180 ms gives 80, 50 and 30.
        if (m_seenOne) {
            for (const auto& [unit, report] : event->lastReports) {
                const auto before = m_lastReports.find(unit);
                if (before != m_lastReports.end() && before->second == report) {
                    continue;
                }
                m_totals.delays.push_back(static_cast<double>((at - report).count()));
                if (event->boardRead) {
                    m_totals.toBoardRead.push_back(static_cast<double>((*event->boardRead - report).count()));
                    m_totals.fromBoard.push_back(static_cast<double>((at - *event->boardRead).count()));
                }
            }
        }
        // The first event is what the board held when the client came: no report is new in it.
        m_seenOne = true;
        // A whole-state event replaces the client's view. A change event removes the gone units
        // and then updates the listed ones.
        if (event->whole) {
            m_lastReports.clear();
        }
        for (const std::string& unit : event->gone) {
            m_lastReports.erase(unit);
        }
        for (const auto& [unit, report] : event->lastReports) {
            m_lastReports.insert_or_assign(unit, report);
        }
    }

    // The first client to get an id and type parses and stores the event, and later clients reuse
    // it. A different text under the same key counts as differing and gives nullptr, so nothing is
    // measured for it.
    ParsedEvent* Parse(std::uint64_t id, const std::string& type, const std::string& data)
    {
        auto found = m_totals.events.find({id, type});
        if (found != m_totals.events.end()) {
            if (found->second.data != data) {
                ++m_totals.differing;
                return nullptr;
            }
            return &found->second;
        }
        ParsedEvent event;
        try {
            const auto json = nlohmann::json::parse(data);
            event.boardRead = TimeField(json, "now");
            // An empty event type means the whole state. Any named type is read as a change
            // carrying a "gone" list.
            event.whole = type.empty();
            if (!event.whole) {
                // at() throws when a key is missing, which lands in the catch as unparsable.
                for (const auto& unit : json.at("gone")) {
                    event.gone.push_back(unit.at("station").get<std::string>() + '\x1f' +
                                         unit.at("address").get<std::string>());
                }
            }
            for (const auto& unit : json.at("units")) {
                // Units without a lastReport are left out of the timing.
                if (const auto report = TimeField(unit, "lastReport")) {
                    event.lastReports.emplace_back(
                        unit.at("station").get<std::string>() + '\x1f' + unit.at("address").get<std::string>(),
                        *report);
                }
            }
        } catch (const std::exception& error) {
            ++m_totals.unparsable;
            Note(std::string("an event that is not the live JSON: ") + error.what());
            return nullptr;
        }
        event.data = data;
        // Stored only after a successful parse, so an unparsable text is parsed again for each
        // client that gets it.
        return &m_totals.events.emplace(std::pair{id, type}, std::move(event)).first->second;
    }

    void Fail(const std::string& why)
    {
        if (m_stopping) {
            return;
        }
        ++m_totals.failed;
        Note(why);
    }

    // Keeps only the first message over all clients.
    void Note(const std::string& why)
    {
        if (m_totals.firstError.empty()) {
            m_totals.firstError = why;
        }
    }

    tcp::socket m_socket;
    Totals& m_totals;
    std::string m_request;
    beast::flat_buffer m_buffer;
    http::response_parser<http::buffer_body> m_parser;
    // A 64 KiB read area per client, so 200 clients hold about 13.1 MB in these buffers.
    std::array<char, 64 * 1024> m_chunk{};
    SseReader m_reader;
    std::map<std::string, UtcTime> m_lastReports;
    std::size_t m_events = 0;
    bool m_seenOne = false, m_stopping = false;
};

struct Percentiles {
    double p50 = 0, p99 = 0, max = 0;
};

// Sorts a copy with the same rank rule as the time figures: with 200 values, p50 is index 100 and
// p99 is index 198.
Percentiles Of(std::vector<double> values)
{
    if (values.empty()) {
        return {};
    }
    std::sort(values.begin(), values.end());
    const auto at = [&](double share) {
        return values[std::min(values.size() - 1,
                               static_cast<std::size_t>(share * static_cast<double>(values.size())))];
    };
    return {at(0.5), at(0.99), values.back()};
}

void PrintLine(const char* name, const std::vector<double>& values)
{
    const Percentiles p = Of(values);
    std::printf("%s: p50 %.0f p99 %.0f max %.0f ms (%zu)\n", name, p.p50, p.p99, p.max, values.size());
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"sse_clients: many event streams from qm462-board on one thread, report-to-client delays"};
    std::string host = "127.0.0.1";
    std::string port;
    std::size_t clients = 200;
    std::size_t perAddress = 16;
    double seconds = 60;
    app.add_option("--host", host, "the board's address")->capture_default_str();
    app.add_option("--port", port, "the board's port")->required();
    app.add_option("--clients", clients, "event streams to open")->check(CLI::Range(1, 10000))->capture_default_str();
    app.add_option("--seconds", seconds, "how long to listen")->check(CLI::Range(0.1, 86400.0))->capture_default_str();
    app.add_option("--per-address", perAddress,
                   "streams from one source address (127.77.x.y) when the board is on loopback, so that the "
                   "board's cap per address holds")
        ->check(CLI::Range(1, 10000))
        ->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    // A concurrency hint of 1 and a single io.run call: every client runs on the main thread.
    net::io_context io{1};
    tcp::resolver::results_type endpoints;
    try {
        endpoints = tcp::resolver(io).resolve(host, port);
    } catch (const boost::system::system_error& error) {
        std::fprintf(stderr, "sse_clients: cannot resolve %s:%s: %s\n", host.c_str(), port.c_str(),
                     error.code().message().c_str());
        return 1;
    }

    Totals totals;
    std::vector<std::shared_ptr<Client>> all;
    for (std::size_t i = 0; i < clients; ++i) {
        all.push_back(std::make_shared<Client>(io, totals));
        std::optional<net::ip::address> from;
        if (endpoints.begin()->endpoint().address().is_loopback() && endpoints.begin()->endpoint().address().is_v4()) {
            const std::size_t n = i / perAddress;
            from = net::ip::make_address("127.77." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1));
        }
        all.back()->Start(endpoints, host + ":" + port, from);
    }
    // When the timer fires, every client is stopped. Its error code is ignored, so it also runs if
    // io stops early.
    net::steady_timer end(io, duration_cast<steady_clock::duration>(duration<double>(seconds)));
    end.async_wait([&](beast::error_code) {
        for (const auto& client : all) {
            client->Stop();
        }
    });
    // Returns once no work remains: after the stops have closed every socket and the pending
    // handlers have finished.
    io.run();

    std::vector<double> perClient;
    std::size_t silent = 0;
    for (const auto& client : all) {
        perClient.push_back(static_cast<double>(client->Events()));
        silent += client->Events() == 0 ? 1 : 0;
    }
    // Only events received by two or more clients give a spread.
    std::vector<double> spread;  // first to last client's arrival of one event
    for (const auto& [id, event] : totals.events) {
        if (event.arrivals.size() > 1) {
            const auto [first, last] = std::minmax_element(event.arrivals.begin(), event.arrivals.end());
            spread.push_back(duration<double, std::milli>(*last - *first).count());
        }
    }
    const Percentiles events = Of(perClient);
    std::printf("clients: %zu, failed %zu, dropped %zu, without events %zu\n", clients, totals.failed, totals.dropped,
                silent);
    std::size_t bytes = 0;
    for (const auto& [id, event] : totals.events) {
        bytes += event.data.size();
    }
    // The mean size of one distinct event's text, where 1 kB is 1000 bytes.
    const double kb =
        totals.events.empty() ? 0.0 : static_cast<double>(bytes) / 1e3 / static_cast<double>(totals.events.size());
    // perClient has one entry per client, and --clients is at least 1, so min_element always has
    // an element.
    std::printf(
        "events per client: min %.0f median %.0f max %.0f; distinct events %zu, %.1f kB of data each; differing "
        "texts under one id %zu; unparsable %zu\n",
        *std::min_element(perClient.begin(), perClient.end()), events.p50, events.max, totals.events.size(), kb,
        totals.differing, totals.unparsable);
    PrintLine("report to client", totals.delays);
    PrintLine("report to board read", totals.toBoardRead);
    PrintLine("board read to client", totals.fromBoard);
    PrintLine("one event, first to last client", spread);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("CPU of sse_clients: %.1f s user, %.1f s sys\n",
                static_cast<double>(usage.ru_utime.tv_sec) + static_cast<double>(usage.ru_utime.tv_usec) / 1e6,
                static_cast<double>(usage.ru_stime.tv_sec) + static_cast<double>(usage.ru_stime.tv_usec) / 1e6);
    if (!totals.firstError.empty()) {
        std::printf("first error: %s\n", totals.firstError.c_str());
    }
    // A clean run also needs at least one measured delay, so a listen in which no unit reported
    // anything new does not count.
    const bool good = totals.failed == 0 && totals.dropped == 0 && silent == 0 && totals.differing == 0 &&
                      totals.unparsable == 0 && !totals.delays.empty();
    if (!good) {
        std::fprintf(stderr, "sse_clients: not a clean measurement (see above)\n");
    }
    return good ? 0 : 1;
}
