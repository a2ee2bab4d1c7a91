#include "platform/udp_socket.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>


namespace qm462::platform {
namespace {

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
    const DWORD ms = static_cast<DWORD>(timeout.count());
    ::setsockopt(Sock(m_handle), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
}

void UdpSocket::SendTo(std::string_view datagram, Ipv4Endpoint to) const
{
    const sockaddr_in address = ToSockaddr(to);
    (void)::sendto(Sock(m_handle), datagram.data(), static_cast<int>(datagram.size()), 0,
                   reinterpret_cast<const sockaddr*>(&address), sizeof address);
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
        return error == WSAEMSGSIZE || error == WSAECONNRESET ? kLost : kNothing;
    }
    from = {address.sin_addr.s_addr, ntohs(address.sin_port)};
    return received;
}

void UdpSocket::Close()
{
    if (IsValid()) {
        ::closesocket(Sock(m_handle));
        m_handle = kInvalid;
    }
}

}  // namespace qm462::platform
