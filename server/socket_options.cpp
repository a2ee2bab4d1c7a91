/*
 * Thin wrappers around socket options and one Linux ioctl. Each ignores errors, so a setting that
 * fails leaves the socket as it was.
 */
#include "socket_options.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace qm462::server {

namespace net = boost::asio;

void NoDelay(net::ip::tcp::socket& socket)
{
    boost::system::error_code ignored;
    socket.set_option(net::ip::tcp::no_delay(true), ignored);
}

void BoundSendBuffer(net::ip::tcp::socket& socket, std::size_t bytes)
{
    boost::system::error_code ignored;
    socket.set_option(net::socket_base::send_buffer_size(static_cast<int>(bytes)), ignored);
}

std::optional<std::size_t> UnsentBytes(net::ip::tcp::socket& socket)
{
    int unsent = 0;
    // SIOCOUTQ comes from linux/sockios.h. A closed socket, a failed ioctl or a negative count
    // gives none.
    if (!socket.is_open() || ioctl(socket.native_handle(), SIOCOUTQ, &unsent) != 0 || unsent < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(unsent);
}

void Reset(net::ip::tcp::socket& socket)
{
    boost::system::error_code ignored;
    // Linger on with a zero timeout makes close send a reset and discard queued data.
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

}  // namespace qm462::server
