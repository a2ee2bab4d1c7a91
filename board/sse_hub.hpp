#pragma once
// The /events clients. Each change of the live rows becomes one "change"
// event (the units that changed and those gone) whose one text every client
// is sent. A client that is new, comes back having missed more than the hub
// keeps, or falls behind gets the whole state instead, as a plain event. Ids
// start at the board's start time, so that a page that saw another run of
// the board is never taken for up to date. All on the server's one io
// thread. Each stream's kernel buffer is bounded, and a client whose unsent
// bytes have not gone down for `stalled` is dropped with a reset, which
// frees them; what a client sends is read in large pieces, seldom, and
// dropped.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "live_changes.hpp"
#include "server/http_connection.hpp"

namespace qm462::board {

struct SseTimes {
    std::chrono::milliseconds heartbeat{15000};
    std::chrono::milliseconds stalled{10000};  // no byte taken for this long: dropped
    std::size_t sendBuffer = 256 * 1024;       // the kernel's, a stream; four whole states of 64 units
};

class SseHub;
using SseText = std::shared_ptr<const std::string>;

class SseClient : public std::enable_shared_from_this<SseClient> {
public:
    SseClient(server::TakenConnection connection, SseHub& hub, SseTimes times);
    void Start(std::string header, const std::vector<SseText>& first);
    // `event` next; a client behind gets `whole` in place of all that waits.
    void Send(SseText event, const SseText& whole);
    // Whether the client took bytes since the last look; drops it when it
    // has taken none for too long.
    void Look(std::chrono::steady_clock::time_point now);
    void Close();

private:
    void WriteNext();
    void Heartbeat();
    void Listen();
    void Drop();

    static constexpr std::size_t kQueueMax = 4;

    boost::asio::ip::tcp::socket m_socket;
    server::AddressLease m_lease;
    SseHub& m_hub;
    SseTimes m_times;
    boost::asio::steady_timer m_heartbeat;
    boost::asio::steady_timer m_listenPause;
    std::deque<SseText> m_queue;  // front: being written, from m_offset on
    std::size_t m_offset = 0;
    std::uint64_t m_handed = 0;  // bytes the kernel took from us
    std::uint64_t m_taken = 0;   // of them, those the client took, at the last look
    std::chrono::steady_clock::time_point m_lastTaken;
    bool m_writing = false;
    bool m_closed = false;
};

class SseHub {
public:
    SseHub(boost::asio::io_context& io, std::size_t maxClients, SseTimes times);

    bool Full() const { return m_clients.size() >= m_maxClients; }
    std::size_t Clients() const { return m_clients.size(); }
    // A client that gave the id of the latest event gets nothing until the
    // next, one a few events behind the changes since, any other (or none)
    // the whole state at once.
    void Add(server::TakenConnection connection, std::string header, std::optional<std::uint64_t> lastEventId);
    // The next event: the change, or for `whole` updates the whole state.
    void Publish(const LiveUpdate& update);
    // A "health" event (no id: it is not part of what a client resumes), sent
    // to every client now and to each new one after its first events.
    void Health(const std::string& health);
    void Remove(const SseClient& client);
    void CloseAll();
    // Where every client's bytes from its peer go, unread.
    boost::asio::mutable_buffer Discard() { return boost::asio::buffer(m_discard); }

private:
    void LookAtClients();

    boost::asio::steady_timer m_looks;
    bool m_looking = false;
    std::size_t m_maxClients;
    SseTimes m_times;
    static constexpr std::size_t kChangesKept = 32;

    std::uint64_t m_id;
    SseText m_whole;                // the whole state as of m_id
    std::deque<SseText> m_changes;  // the latest at m_id, one id apart
    SseText m_health;
    std::set<std::shared_ptr<SseClient>> m_clients;
    std::vector<char> m_discard = std::vector<char>(64 * 1024);
};

}  // namespace qm462::board
