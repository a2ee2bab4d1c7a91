#include "platform/udp_socket.hpp"

#include <bit>

namespace qm462::platform {

std::uint32_t Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    // Network byte order is the order of the bytes in memory.
    const std::uint8_t bytes[4] = {a, b, c, d};
    return std::bit_cast<std::uint32_t>(bytes);
}

bool ParseIpv4(std::wstring_view text, std::uint32_t& address)
{
    // Four decimal parts of 0 to 255, no blanks, no leading zeros, as inet_pton.
    std::uint8_t parts[4] = {};
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != L'.') {
                return false;
            }
            ++i;
        }
        const std::size_t first = i;
        unsigned value = 0;
        while (i < text.size() && text[i] >= L'0' && text[i] <= L'9' && i - first < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - L'0');
            ++i;
        }
        const std::size_t digits = i - first;
        if (digits == 0 || value > 255 || (digits > 1 && text[first] == L'0')) {
            return false;
        }
        parts[part] = static_cast<std::uint8_t>(value);
    }
    if (i != text.size()) {
        return false;
    }
    address = Ipv4Address(parts[0], parts[1], parts[2], parts[3]);
    return true;
}

}  // namespace qm462::platform
