#pragma once
// Which client a connection is: its peer's address, an IPv4-mapped IPv6
// address as its IPv4 one; behind a proxy we trust, the client the proxy
// names last in X-Forwarded-For.

#include <boost/asio/ip/address.hpp>

#include <string_view>

namespace qm462::server {

boost::asio::ip::address Normalized(const boost::asio::ip::address& address);

// The last address in the header (all its lines joined with commas) that is
// not the proxy itself; the proxy when there is none or it is not an address.
boost::asio::ip::address ForwardedClient(std::string_view forwardedFor, const boost::asio::ip::address& proxy);

}  // namespace qm462::server
