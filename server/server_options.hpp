#pragma once
// What an HTTP server of ours takes: where it listens, how much a request may
// be and how long it may take, and how many connections one client may hold.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <optional>

namespace qm462::server {

struct RequestLimits {
    std::size_t header = 32 * 1024;  // request line and headers
    std::size_t target = 16 * 1024;
    std::size_t body = 1024;
    std::chrono::milliseconds requestTimeout{10000};  // from a request's first byte to its last
    std::chrono::milliseconds idleTimeout{5000};      // a connection with no request begun
    std::chrono::milliseconds writeTimeout{10000};
};

struct ServerOptions {
    boost::asio::ip::tcp::endpoint listen;
    std::size_t connections = 512;  // requests open at once (taken-over connections apart)
    std::size_t perAddress = 32;    // connections of one client address, taken-over ones included
    // Connections from it are counted by the address its X-Forwarded-For names.
    std::optional<boost::asio::ip::address> trustedProxy;
    RequestLimits limits;
};

}  // namespace qm462::server
