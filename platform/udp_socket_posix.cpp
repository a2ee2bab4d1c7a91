/*
 * Linux build of UdpSocket, keeping a file descriptor in the uintptr_t handle. Open makes a
 * close-on-exec IPv4 datagram socket. SendTo sorts failures into WouldBlock, which may be retried,
 * and Failed, which is final. ReceiveFrom folds every result into a byte count, kNothing or kLost,
 * so a caller can keep receiving until kNothing.
 */
#include "platform/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qm462::platform {
namespace {

// Only the port needs converting to network order; the address is held in network order already.
sockaddr_in ToSockaddr(Ipv4Endpoint endpoint)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = endpoint.address;
    return address;
}

int Fd(std::uintptr_t handle) { return static_cast<int>(handle); }

}  // namespace

UdpSocket UdpSocket::Open(int& errorCode)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // errno is read at once, before another call can change it; errorCode is 0 on success.
    errorCode = fd < 0 ? errno : 0;
    return fd < 0 ? UdpSocket() : UdpSocket(static_cast<Handle>(fd));
}

bool UdpSocket::Bind(Ipv4Endpoint local)
{
    const sockaddr_in address = ToSockaddr(local);
    return ::bind(Fd(m_handle), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Ipv4Endpoint UdpSocket::LocalEndpoint() const
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(Fd(m_handle), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    return {address.sin_addr.s_addr, ntohs(address.sin_port)};
}

void UdpSocket::SetReceiveTimeout(std::chrono::milliseconds timeout)
{
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(Fd(m_handle), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

SendResult UdpSocket::SendTo(std::string_view datagram, Ipv4Endpoint to) const
{
    if (!IsValid()) {
        return {SendResult::Outcome::Failed, EBADF};
    }
    const sockaddr_in address = ToSockaddr(to);
    // MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
    if (::sendto(Fd(m_handle), datagram.data(), datagram.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address) >= 0) {
        return SendResult::Ok();
    }
    const int error = errno;
    // A full send queue (ENOBUFS on Linux) passes like EAGAIN; an interrupted send sent nothing.
    const bool again = error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS || error == EINTR;
    return {again ? SendResult::Outcome::WouldBlock : SendResult::Outcome::Failed, error};
}

bool UdpSocket::WaitWritable(std::chrono::milliseconds timeout) const
{
    pollfd fd{Fd(m_handle), POLLOUT, 0};
    // The POLLOUT test keeps an error or hang-up report in revents from counting as writable;
    // short-circuiting checks the handle before poll is called.
    return IsValid() && ::poll(&fd, 1, static_cast<int>(timeout.count())) > 0 && (fd.revents & POLLOUT) != 0;
}

int UdpSocket::ReceiveFrom(std::span<char> buffer, Ipv4Endpoint& from) const
{
    if (!IsValid()) {
        return kNothing;
    }
    sockaddr_in address{};
    iovec io{buffer.data(), buffer.size()};
    msghdr message{};
    message.msg_name = &address;
    message.msg_namelen = sizeof address;
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // recvmsg is used rather than recvfrom because only msg_flags shows that the datagram was cut
    // to fit.
    const ssize_t received = ::recvmsg(Fd(m_handle), &message, 0);
    if (received < 0) {
        // EINTR and ECONNREFUSED, the report of an ICMP error for an earlier send, count as lost
        // so the caller keeps receiving; EAGAIN, the time-out and any other error mean nothing is
        // there to take.
        return errno == EINTR || errno == ECONNREFUSED ? kLost : kNothing;
    }
    from = {address.sin_addr.s_addr, ntohs(address.sin_port)};
    // A datagram that did not fit is lost whole, as Windows Sockets does it.
    if ((message.msg_flags & MSG_TRUNC) != 0) {
        return kLost;
    }
    return static_cast<int>(received);
}

void UdpSocket::Close()
{
    if (IsValid()) {
        ::close(Fd(m_handle));
        // The handle is reset so a second Close, or the destructor, does nothing.
        m_handle = kInvalid;
    }
}

}  // namespace qm462::platform
