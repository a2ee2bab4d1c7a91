#pragma once
// The simulator's printed lines.

#include <chrono>
#include <span>
#include <string>

#include "platform/udp_socket.hpp"

namespace qm462::sim {

// "a.b.c.d:port"
std::string EndpointText(platform::Ipv4Endpoint endpoint);

// Printable ASCII as it is; every other byte, and the backslash, as \xNN.
std::string PrintableText(std::span<const char> bytes);

// "hh:mm:ss.mmm from a.b.c.d:port TEXT" in local time; bytes that are not
// printable ASCII are written as \xNN so that one datagram stays one line.
std::string ReceivedLine(std::chrono::system_clock::time_point when, platform::Ipv4Endpoint from,
                         std::span<const char> datagram);

}  // namespace qm462::sim
