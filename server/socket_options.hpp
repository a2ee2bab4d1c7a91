#pragma once
// The socket settings our servers use, and what the kernel still holds.

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>
#include <optional>

namespace qm462::server {

// Each answer is written whole: waiting for an acknowledgement before its
// last segment only delays it.
void NoDelay(boost::asio::ip::tcp::socket& socket);
// Bounds what the kernel keeps for a peer that does not read (it doubles the value).
void BoundSendBuffer(boost::asio::ip::tcp::socket& socket, std::size_t bytes);
// Bytes written and not yet acknowledged by the peer (SIOCOUTQ); none when it cannot tell.
std::optional<std::size_t> UnsentBytes(boost::asio::ip::tcp::socket& socket);
// Closes with a reset: what the kernel holds for the peer is freed at once.
void Reset(boost::asio::ip::tcp::socket& socket);

}  // namespace qm462::server
