/*
 * Listens on one endpoint and passes each accepted socket to the callback, starting a new
 * async_accept after each result. If accept fails for lack of handles or memory, it stops
 * accepting and arms m_wait instead, doubling the delay each time up to kLongestWait; a success
 * resets the delay to kFirstWait. HandleFreed cuts a wait short, and Close sets m_closed so that
 * callbacks still pending end the loop.
 */
#include "acceptor.hpp"

#include <algorithm>
#include <cerrno>

namespace qm462::server {

namespace net = boost::asio;

namespace {

// Errors that pass when handles or memory are given back.
bool OutOfResources(const boost::system::error_code& ec)
{
    // Only system-category errors carry errno numbers; the same value in another category means
    // something else.
    if (ec.category() != boost::system::system_category()) {
        return false;
    }
    const int value = ec.value();
    return value == EMFILE || value == ENFILE || value == ENOBUFS || value == ENOMEM;
}

}  // namespace

Acceptor::Acceptor(net::io_context& io, const net::ip::tcp::endpoint& listen, Accepted accepted)
    : m_io(io), m_acceptor(io), m_wait(io), m_accepted(std::move(accepted))
{
    m_acceptor.open(listen.protocol());
    m_acceptor.set_option(net::socket_base::reuse_address(true));
    m_acceptor.bind(listen);
    m_acceptor.listen(net::socket_base::max_listen_connections);
}

void Acceptor::Start() { Accept(); }

void Acceptor::Accept()
{
    m_acceptor.async_accept(m_io, [this](const boost::system::error_code& ec, net::ip::tcp::socket socket) {
        OnAccept(ec, std::move(socket));
    });
}

void Acceptor::OnAccept(const boost::system::error_code& ec, net::ip::tcp::socket socket)
{
    // Close closes the acceptor, which completes the pending accept with operation_aborted;
    // returning without Accept ends the loop.
    if (ec == net::error::operation_aborted || m_closed) {
        return;
    }
    if (OutOfResources(ec)) {
        m_waiting = true;
        m_wait.expires_after(m_nextWait);
        // Example: successive failures wait 50, 100, 200, 400, 800, then 1000 ms each.
        m_nextWait = std::min(m_nextWait * 2, kLongestWait);
        m_wait.async_wait([this](const boost::system::error_code& waitEc) {
            // A handler already queued when HandleFreed cancelled the timer gets no error, so
            // !m_waiting is what stops it from starting a second accept.
            if (waitEc || m_closed || !m_waiting) {
                return;
            }
            m_waiting = false;
            Accept();
        });
        return;
    }
    if (!ec) {
        m_nextWait = kFirstWait;
        m_accepted(std::move(socket));
    }
    // Any other error drops that one attempt and accepts again at once.
    Accept();
}

void Acceptor::HandleFreed()
{
    // Only a waiting acceptor is idle; otherwise an accept is already pending, and starting
    // another would run two at once.
    if (m_waiting && !m_closed) {
        m_waiting = false;
        m_wait.cancel();
        Accept();
    }
}

void Acceptor::Close()
{
    m_closed = true;
    m_wait.cancel();
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
}

}  // namespace qm462::server
