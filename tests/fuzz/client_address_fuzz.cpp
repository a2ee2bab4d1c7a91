// Arbitrary X-Forwarded-For values behind a trusted proxy: the client taken
// is the proxy or an address the header names, never an IPv4-mapped form.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "server/client_address.hpp"

namespace {

namespace ip = boost::asio::ip;

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// The addresses the header names, each as its whole entry says it.
std::vector<ip::address> Named(std::string_view header)
{
    std::vector<ip::address> named;
    while (true) {
        const std::size_t comma = header.find(',');
        std::string_view entry = header.substr(0, comma);
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) {
            entry.remove_prefix(1);
        }
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) {
            entry.remove_suffix(1);
        }
        if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
            entry = entry.substr(1, entry.size() - 2);
        }
        boost::system::error_code ec;
        const ip::address address = ip::make_address(std::string(entry), ec);
        // A NUL ends the text the address is read from; what follows it is not an address.
        if (!ec && entry.find('\0') == std::string_view::npos) {
            named.push_back(qm462::server::Normalized(address));
        }
        if (comma == std::string_view::npos) {
            return named;
        }
        header.remove_prefix(comma + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view header(reinterpret_cast<const char*>(data), size);
    static const ip::address kProxies[] = {ip::make_address("127.0.0.1"), ip::make_address("::ffff:10.0.0.1"),
                                           ip::make_address("fd00::1")};
    const std::vector<ip::address> named = Named(header);
    for (const ip::address& proxy : kProxies) {
        const ip::address client = qm462::server::ForwardedClient(header, proxy);
        Check(!(client.is_v6() && client.to_v6().is_v4_mapped()));
        Check(client == qm462::server::Normalized(proxy) ||
              std::find(named.begin(), named.end(), client) != named.end());
    }
    return 0;
}
