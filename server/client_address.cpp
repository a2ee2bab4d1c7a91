#include "client_address.hpp"

#include <string>

namespace qm462::server {

namespace ip = boost::asio::ip;

ip::address Normalized(const ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

namespace {

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

ip::address ForwardedClient(std::string_view forwardedFor, const ip::address& proxy)
{
    const ip::address self = Normalized(proxy);
    while (!forwardedFor.empty()) {
        const std::size_t comma = forwardedFor.rfind(',');
        std::string_view entry =
            Trimmed(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        forwardedFor = comma == std::string_view::npos ? std::string_view{} : forwardedFor.substr(0, comma);
        if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
            entry = entry.substr(1, entry.size() - 2);
        }
        boost::system::error_code ec;
        const ip::address named = ip::make_address(std::string(entry), ec);
        // The address is read up to a NUL, so an entry that holds one is no address either.
        if (ec || entry.find('\0') != std::string_view::npos) {
            return self;  // what the proxy wrote is not an address: it names no one
        }
        if (Normalized(named) != self) {
            return Normalized(named);
        }
    }
    return self;
}

}  // namespace qm462::server
