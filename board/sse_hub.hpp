#pragma once
// The /events clients: each change of the live rows becomes one event text
// that every client is sent. All on the server's one io thread. A client
// that falls behind skips to the latest event (each event is the whole
// state); one that takes no bytes for `writeTimeout` is dropped.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace qm462::board {

struct SseTimes {
    std::chrono::milliseconds heartbeat{15000};
    std::chrono::milliseconds writeTimeout{10000};
};

class SseHub;

class SseClient : public std::enable_shared_from_this<SseClient> {
public:
    SseClient(boost::asio::ip::tcp::socket socket, SseHub& hub, SseTimes times);
    void Start(std::string header, std::shared_ptr<const std::string> first);
    void Send(std::shared_ptr<const std::string> event);
    void Close();

private:
    void WriteNext();
    void Heartbeat();
    void WatchForClose();

    static constexpr std::size_t kQueueMax = 4;

    boost::asio::ip::tcp::socket m_socket;
    SseHub& m_hub;
    SseTimes m_times;
    boost::asio::steady_timer m_heartbeat;
    boost::asio::steady_timer m_deadline;
    std::deque<std::shared_ptr<const std::string>> m_queue;  // front: being written
    bool m_writing = false;
    bool m_closed = false;
    char m_readByte = 0;
};

class SseHub {
public:
    SseHub(std::size_t maxClients, SseTimes times) : m_maxClients(maxClients), m_times(times) {}

    bool Full() const { return m_clients.size() >= m_maxClients; }
    std::size_t Clients() const { return m_clients.size(); }
    // A client that gave the id of the latest event gets nothing until the
    // next; any other (or none) gets the latest at once.
    void Add(boost::asio::ip::tcp::socket socket, std::string header, std::optional<std::uint64_t> lastEventId);
    // The live JSON, as the next event.
    void Publish(const std::string& liveJson);
    void Remove(const SseClient& client);
    void CloseAll();

private:
    std::size_t m_maxClients;
    SseTimes m_times;
    std::uint64_t m_id = 0;
    std::shared_ptr<const std::string> m_latest;
    std::set<std::shared_ptr<SseClient>> m_clients;
};

}  // namespace qm462::board
