/*
 * Splits "ADDRESS:PORT" at its last colon, strips one pair of square brackets from the host, reads
 * the port as whole decimal digits and the host as an IPv4 or IPv6 address, and throws
 * std::invalid_argument naming the part that is wrong.
 */
#include "listen_address.hpp"

#include <charconv>
#include <string>

namespace qm462::board {

boost::asio::ip::tcp::endpoint ParseListenAddress(std::string_view text)
{
    // The last colon is the port's, so "[::1]:8462" splits as "[::1]" and "8462", and an
    // unbracketed "::1:8462" splits as "::1" and "8462".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
        throw std::invalid_argument("not ADDRESS:PORT: " + std::string(text));
    }
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    unsigned port = 0;
    const auto [end, error] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || error != std::errc{} || end != portText.data() + portText.size() || port > 65535) {
        throw std::invalid_argument("not a port number (0 to 65535): " + std::string(portText));
    }
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec) {
        throw std::invalid_argument("not an IP address (such as 127.0.0.1 or ::1): " + std::string(host));
    }
    return {address, static_cast<unsigned short>(port)};
}

}  // namespace qm462::board
