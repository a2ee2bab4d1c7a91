#include "sse_hub.hpp"

#include <boost/asio/write.hpp>

#include <chrono>
#include <vector>

namespace qm462::board {

namespace net = boost::asio;

SseClient::SseClient(net::ip::tcp::socket socket, SseHub& hub, SseTimes times)
    : m_socket(std::move(socket)),
      m_hub(hub),
      m_times(times),
      m_heartbeat(m_socket.get_executor()),
      m_deadline(m_socket.get_executor())
{}

void SseClient::Start(std::string header, const std::vector<SseText>& first)
{
    m_queue.push_back(std::make_shared<const std::string>(std::move(header)));
    m_queue.insert(m_queue.end(), first.begin(), first.end());
    WriteNext();
    Heartbeat();
    WatchForClose();
}

void SseClient::Send(SseText event, const SseText& whole)
{
    if (m_closed) {
        return;
    }
    if (m_queue.size() >= kQueueMax && !whole) {
        return;  // a beat or a health event: the next one says it again
    }
    if (m_queue.size() >= kQueueMax) {
        // Behind: the whole state stands for everything that waits.
        m_queue.erase(m_queue.begin() + (m_writing ? 1 : 0), m_queue.end());
        m_queue.push_back(whole);
    } else {
        m_queue.push_back(std::move(event));
    }
    WriteNext();
}

void SseClient::WriteNext()
{
    if (m_writing || m_closed || m_queue.empty()) {
        return;
    }
    m_writing = true;
    m_deadline.expires_after(m_times.writeTimeout);
    m_deadline.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (!ec) {
            self->Close();  // took no bytes for too long: stalled
        }
    });
    net::async_write(m_socket, net::buffer(*m_queue.front()),
                     [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        self->m_writing = false;
        self->m_deadline.cancel();
        if (ec) {
            self->Close();
            return;
        }
        if (!self->m_queue.empty()) {
            self->m_queue.pop_front();
        }
        self->WriteNext();
    });
}

void SseClient::Heartbeat()
{
    m_heartbeat.expires_after(m_times.heartbeat);
    m_heartbeat.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec || self->m_closed) {
            return;
        }
        // A comment line: proxies see traffic, clients ignore it.
        static const auto kBeat = std::make_shared<const std::string>(": keep-alive\n\n");
        if (self->m_queue.empty()) {
            self->Send(kBeat, nullptr);
        }
        self->Heartbeat();
    });
}

void SseClient::WatchForClose()
{
    // A client sends nothing after its request; a read ends when it goes.
    m_socket.async_read_some(net::buffer(&m_readByte, 1),
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        if (ec) {
            self->Close();
        } else {
            self->WatchForClose();
        }
    });
}

void SseClient::Close()
{
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_heartbeat.cancel();
    m_deadline.cancel();
    boost::system::error_code ignored;
    m_socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    m_hub.Remove(*this);
}

SseHub::SseHub(std::size_t maxClients, SseTimes times)
    : m_maxClients(maxClients),
      m_times(times),
      m_id(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()) *
           1000)
{}

void SseHub::Add(net::ip::tcp::socket socket, std::string header, std::optional<std::uint64_t> lastEventId)
{
    auto client = std::make_shared<SseClient>(std::move(socket), *this, m_times);
    m_clients.insert(client);
    std::vector<SseText> first;
    if (!m_whole || lastEventId == m_id) {
        // Nothing yet, or nothing missed.
    } else if (lastEventId && *lastEventId < m_id && m_id - *lastEventId <= m_changes.size()) {
        first.assign(m_changes.end() - static_cast<std::ptrdiff_t>(m_id - *lastEventId), m_changes.end());
    } else {
        first.push_back(m_whole);
    }
    if (m_health) {
        first.push_back(m_health);
    }
    client->Start(std::move(header), first);
}

void SseHub::Publish(const LiveUpdate& update)
{
    ++m_id;
    const std::string id = "id: " + std::to_string(m_id) + "\n";
    m_whole = std::make_shared<const std::string>(id + "data: " + update.state + "\n\n");
    SseText event = m_whole;
    if (update.whole) {
        m_changes.clear();  // a change after it cannot apply to what a client had before
    } else {
        event = std::make_shared<const std::string>(id + "event: change\ndata: " + update.change + "\n\n");
        m_changes.push_back(event);
        if (m_changes.size() > kChangesKept) {
            m_changes.pop_front();
        }
    }
    // A client that fails is removed while the loop goes on: go over a copy.
    const std::vector<std::shared_ptr<SseClient>> clients(m_clients.begin(), m_clients.end());
    for (const auto& client : clients) {
        client->Send(event, m_whole);
    }
}

void SseHub::Health(const std::string& health)
{
    m_health = std::make_shared<const std::string>("event: health\ndata: " + health + "\n\n");
    const std::vector<std::shared_ptr<SseClient>> clients(m_clients.begin(), m_clients.end());
    for (const auto& client : clients) {
        client->Send(m_health, nullptr);
    }
}

void SseHub::Remove(const SseClient& client)
{
    for (auto it = m_clients.begin(); it != m_clients.end(); ++it) {
        if (it->get() == &client) {
            m_clients.erase(it);
            return;
        }
    }
}

void SseHub::CloseAll()
{
    const std::vector<std::shared_ptr<SseClient>> clients(m_clients.begin(), m_clients.end());
    for (const auto& client : clients) {
        client->Close();
    }
}

}  // namespace qm462::board
