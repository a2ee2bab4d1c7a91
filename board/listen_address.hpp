#pragma once
// The address the board listens on: "127.0.0.1:8462", "[::1]:8462", "0.0.0.0:8462".

#include <boost/asio/ip/tcp.hpp>

#include <stdexcept>
#include <string_view>

namespace qm462::board {

// Throws std::invalid_argument saying what is wrong with the text.
boost::asio::ip::tcp::endpoint ParseListenAddress(std::string_view text);

}  // namespace qm462::board
