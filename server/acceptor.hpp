#pragma once
// Accepts connections on the io thread. When the process or the system is
// out of file handles (or memory) it waits before trying again, 50 ms at
// first and up to 1 s, instead of spinning: the connections it has are
// served meanwhile, and new ones wait in the kernel's queue.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

namespace qm462::server {

class Acceptor {
public:
    using Accepted = std::function<void(boost::asio::ip::tcp::socket socket)>;
    // Binds at once; throws boost::system::system_error when it cannot.
    Acceptor(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& listen, Accepted accepted);

    boost::asio::ip::tcp::endpoint Endpoint() const { return m_acceptor.local_endpoint(); }
    void Start();
    void Close();
    // Tries again now if it was waiting for handles (one was given back).
    void HandleFreed();

    static constexpr std::chrono::milliseconds kFirstWait{50};
    static constexpr std::chrono::milliseconds kLongestWait{1000};

private:
    void Accept();
    void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);

    boost::asio::io_context& m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_wait;
    Accepted m_accepted;
    std::chrono::milliseconds m_nextWait = kFirstWait;
    bool m_waiting = false;
    bool m_closed = false;
};

}  // namespace qm462::server
