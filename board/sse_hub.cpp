#include "sse_hub.hpp"

#include <algorithm>
#include <chrono>
#include <vector>

#include "server/socket_options.hpp"

namespace qm462::board {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// A client that sends bytes is read again only after this: until then its
// bytes wait in the kernel, which stops taking them once its buffer is full.
constexpr std::chrono::milliseconds kListenPause{1000};

}  // namespace

SseClient::SseClient(server::TakenConnection connection, SseHub& hub, SseTimes times)
    : m_socket(std::move(connection.socket)),
      m_lease(std::move(connection.lease)),
      m_hub(hub),
      m_times(times),
      m_heartbeat(m_socket.get_executor()),
      m_listenPause(m_socket.get_executor()),
      m_lastTaken(Clock::now())
{
    server::BoundSendBuffer(m_socket, m_times.sendBuffer);
}

void SseClient::Start(std::string header, const std::vector<SseText>& first)
{
    m_queue.push_back(std::make_shared<const std::string>(std::move(header)));
    m_queue.insert(m_queue.end(), first.begin(), first.end());
    WriteNext();
    Heartbeat();
    Listen();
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
        const bool begun = m_writing || m_offset > 0;
        m_queue.erase(m_queue.begin() + (begun ? 1 : 0), m_queue.end());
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
    // Piece by piece, so that what the kernel took is known at each look.
    const std::string& text = *m_queue.front();
    m_socket.async_write_some(net::buffer(text.data() + m_offset, text.size() - m_offset),
                              [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
        self->m_writing = false;
        if (ec) {
            self->Close();
            return;
        }
        self->m_handed += n;
        self->m_offset += n;
        if (!self->m_queue.empty() && self->m_offset >= self->m_queue.front()->size()) {
            self->m_queue.pop_front();
            self->m_offset = 0;
        }
        self->WriteNext();
    });
}

void SseClient::Look(Clock::time_point now)
{
    if (m_closed) {
        return;
    }
    const std::optional<std::size_t> unsent = server::UnsentBytes(m_socket);
    const std::uint64_t taken = unsent ? m_handed - std::min<std::uint64_t>(*unsent, m_handed) : m_handed;
    if (taken > m_taken || (unsent == 0u && m_queue.empty())) {
        m_taken = taken;
        m_lastTaken = now;
        return;
    }
    if (now - m_lastTaken >= m_times.stalled) {
        Drop();
    }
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

void SseClient::Listen()
{
    // A client sends nothing after its request; a read ends when it goes.
    m_socket.async_read_some(m_hub.Discard(),
                             [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
        if (ec) {
            self->Close();
            return;
        }
        if (self->m_closed) {
            return;
        }
        self->m_listenPause.expires_after(kListenPause);
        self->m_listenPause.async_wait([self](const boost::system::error_code& waitEc) {
            if (!waitEc && !self->m_closed) {
                self->Listen();
            }
        });
    });
}

void SseClient::Drop()
{
    // The reset frees at once what the kernel holds for the client.
    server::Reset(m_socket);
    Close();
}

void SseClient::Close()
{
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_heartbeat.cancel();
    m_listenPause.cancel();
    boost::system::error_code ignored;
    m_socket.shutdown(net::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
    m_lease = {};
    m_hub.Remove(*this);
}

SseHub::SseHub(net::io_context& io, std::size_t maxClients, SseTimes times)
    : m_looks(io),
      m_maxClients(maxClients),
      m_times(times),
      m_id(static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()) *
           1000)
{}

void SseHub::Add(server::TakenConnection connection, std::string header, std::optional<std::uint64_t> lastEventId)
{
    auto client = std::make_shared<SseClient>(std::move(connection), *this, m_times);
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
    if (!m_looking) {
        m_looking = true;
        LookAtClients();
    }
}

void SseHub::LookAtClients()
{
    // One timer for every stream; a quarter of the stall time apart, at most a second.
    m_looks.expires_after(std::min<std::chrono::milliseconds>(m_times.stalled / 4, std::chrono::milliseconds{1000}));
    m_looks.async_wait([this](const boost::system::error_code& ec) {
        if (ec || m_clients.empty()) {
            m_looking = false;
            return;
        }
        const auto now = Clock::now();
        const std::vector<std::shared_ptr<SseClient>> clients(m_clients.begin(), m_clients.end());
        for (const auto& client : clients) {
            client->Look(now);
        }
        LookAtClients();
    });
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
    m_looks.cancel();
    const std::vector<std::shared_ptr<SseClient>> clients(m_clients.begin(), m_clients.end());
    for (const auto& client : clients) {
        client->Close();
    }
}

}  // namespace qm462::board
