/*
 * Windows Sockets build of UdpSocket, keeping the SOCKET in the uintptr_t handle. Its results
 * match the POSIX build: SendTo sorts errors into WouldBlock and Failed, and ReceiveFrom returns a
 * byte count, kNothing or kLost.
 */
#include "platform/udp_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace qm462::platform {
namespace {

// The address is already in network byte order; only the port is converted.
sockaddr_in ToSockaddr(Ipv4Endpoint endpoint)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = endpoint.address;
    return address;
}

SOCKET Sock(std::uintptr_t handle) { return static_cast<SOCKET>(handle); }

}  // namespace

UdpSocket UdpSocket::Open(int& errorCode)
{
    const SOCKET s = ::socket(AF_INET, SOCK_DGRAM, 0);
    // WSAGetLastError is read at once; errorCode is 0 on success.
    errorCode = s == INVALID_SOCKET ? ::WSAGetLastError() : 0;
    return s == INVALID_SOCKET ? UdpSocket() : UdpSocket(static_cast<Handle>(s));
}

bool UdpSocket::Bind(Ipv4Endpoint local)
{
    const sockaddr_in address = ToSockaddr(local);
    return ::bind(Sock(m_handle), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

Ipv4Endpoint UdpSocket::LocalEndpoint() const
{
    sockaddr_in address{};
    int length = sizeof address;
    if (::getsockname(Sock(m_handle), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return {};
    }
    return {address.sin_addr.s_addr, ntohs(address.sin_port)};
}

void UdpSocket::SetReceiveTimeout(std::chrono::milliseconds timeout)
{
    // Windows Sockets takes this option as a DWORD count of milliseconds, not the timeval used on
    // POSIX.
    const DWORD ms = static_cast<DWORD>(timeout.count());
    ::setsockopt(Sock(m_handle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

SendResult UdpSocket::SendTo(std::string_view datagram, Ipv4Endpoint to) const
{
    if (!IsValid()) {
        // An invalid socket fails without a system call and is marked Failed, so a caller does not
        // send the datagram again.
        return {SendResult::Outcome::Failed, WSAENOTSOCK};
    }
    const sockaddr_in address = ToSockaddr(to);
    // sendto takes the length as an int, so the size is narrowed here.
    if (::sendto(Sock(m_handle), datagram.data(), static_cast<int>(datagram.size()), 0,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address) != SOCKET_ERROR) {
        return SendResult::Ok();
    }
    // WSAEventSelect makes the socket non-blocking: WSAEWOULDBLOCK (under Wine
    // also while another thread sends on it) and WSAENOBUFS only mean "not now".
    const int error = ::WSAGetLastError();
    const bool again = error == WSAEWOULDBLOCK || error == WSAENOBUFS || error == WSAEINTR;
    return {again ? SendResult::Outcome::WouldBlock : SendResult::Outcome::Failed, error};
}

bool UdpSocket::WaitWritable(std::chrono::milliseconds timeout) const
{
    if (!IsValid()) {
        return false;
    }
    // select leaves the socket's event selection as it is, so the receive
    // wait keeps its FD_READ.
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(Sock(m_handle), &writable);
    timeval tv{};
    // Milliseconds are split as on POSIX: 1500 ms becomes 1 s and 500000 µs.
    tv.tv_sec = static_cast<long>(timeout.count() / 1000);
    tv.tv_usec = static_cast<long>((timeout.count() % 1000) * 1000);
    // Windows Sockets ignores the first argument of select. With one socket in the set, 1 means it
    // is writable, 0 is the time-out and SOCKET_ERROR is a failure.
    return ::select(0, nullptr, &writable, nullptr, &tv) == 1;
}

int UdpSocket::ReceiveFrom(std::span<char> buffer, Ipv4Endpoint& from) const
{
    sockaddr_in address{};
    int length = sizeof address;
    const int received = ::recvfrom(Sock(m_handle), buffer.data(), static_cast<int>(buffer.size()), 0,
                                    reinterpret_cast<sockaddr*>(&address), &length);
    if (received == SOCKET_ERROR) {
        // WSAEMSGSIZE: too long, lost whole; WSAECONNRESET: the ICMP port
        // unreachable of an earlier send. WSAEWOULDBLOCK, WSAETIMEDOUT and
        // WSAEINVAL (nothing sent yet) mean there is nothing to take.
        const int error = ::WSAGetLastError();
        if (error == WSAEMSGSIZE) {
            // Only for WSAEMSGSIZE is the sender filled in, as the header promises for a datagram
            // that was too long; on other errors `from` keeps its old value.
            from = {address.sin_addr.s_addr, ntohs(address.sin_port)};
        }
        return error == WSAEMSGSIZE || error == WSAECONNRESET ? kLost : kNothing;
    }
    // A datagram longer than the buffer never reaches this line because it ends as WSAEMSGSIZE
    // above, so a count here covers the whole datagram.
    from = {address.sin_addr.s_addr, ntohs(address.sin_port)};
    return received;
}

void UdpSocket::Close()
{
    if (IsValid()) {
        ::closesocket(Sock(m_handle));
        // Reset so that the destructor does not close the socket a second time.
        m_handle = kInvalid;
    }
}

}  // namespace qm462::platform
