/*
 * Move and lifetime members shared by both platform builds: a moved-from socket holds kInvalid, so
 * its Close and destructor do nothing.
 */
#include <utility>

#include "platform/udp_socket.hpp"

namespace qm462::platform {

UdpSocket::UdpSocket(UdpSocket&& other) noexcept : m_handle(std::exchange(other.m_handle, kInvalid)) {}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept
{
    if (this != &other) {
        Close();
        m_handle = std::exchange(other.m_handle, kInvalid);
    }
    return *this;
}

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::IsValid() const { return m_handle != kInvalid; }

}  // namespace qm462::platform
