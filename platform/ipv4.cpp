/*
 * Builds IPv4 addresses in network byte order and parses dotted-decimal text into them, for wide
 * and narrow text through one template.
 */
#include "platform/udp_socket.hpp"

#include <bit>

namespace qm462::platform {

std::uint32_t Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d)
{
    // Network byte order is the order of the bytes in memory.
    const std::uint8_t bytes[4] = {a, b, c, d};
    return std::bit_cast<std::uint32_t>(bytes);
}

namespace {

template <typename Char>
bool ParseDotted(std::basic_string_view<Char> text, std::uint32_t& address)
{
    // Four decimal parts of 0 to 255, no blanks, no leading zeros, as inet_pton.
    std::uint8_t parts[4] = {};
    std::size_t i = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (i >= text.size() || text[i] != Char('.')) {
                return false;
            }
            ++i;
        }
        const std::size_t first = i;
        unsigned value = 0;
        // At most three digits a part: for "1234.0.0.0" the loop stops after "123", and the "4"
        // then fails the dot check.
        while (i < text.size() && text[i] >= Char('0') && text[i] <= Char('9') && i - first < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - Char('0'));
            ++i;
        }
        const std::size_t digits = i - first;
        // "256" fails on its value, "01" on its leading zero; a lone "0" passes.
        if (digits == 0 || value > 255 || (digits > 1 && text[first] == Char('0'))) {
            return false;
        }
        parts[part] = static_cast<std::uint8_t>(value);
    }
    // Trailing text, such as a blank after the fourth part, makes the whole text fail.
    if (i != text.size()) {
        return false;
    }
    address = Ipv4Address(parts[0], parts[1], parts[2], parts[3]);
    return true;
}

}  // namespace

bool ParseIpv4(std::wstring_view text, std::uint32_t& address) { return ParseDotted(text, address); }
bool ParseIpv4(std::string_view text, std::uint32_t& address) { return ParseDotted(text, address); }

}  // namespace qm462::platform
