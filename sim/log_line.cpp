/*
 * Formats received datagrams as single log lines: a local-time stamp with milliseconds, the sender
 * as a dotted quad with its port, then the payload with non-printable bytes escaped.
 */
#include "sim/log_line.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace qm462::sim {

std::string EndpointText(platform::Ipv4Endpoint endpoint)
{
    // Network byte order is the order of the bytes in memory.
    const auto bytes = std::bit_cast<std::array<std::uint8_t, 4>>(endpoint.address);
    char text[32];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u:%u", bytes[0], bytes[1], bytes[2], bytes[3], unsigned{endpoint.port});
    return text;
}

std::string ReceivedLine(std::chrono::system_clock::time_point when, platform::Ipv4Endpoint from,
                         std::span<const char> datagram)
{
    using namespace std::chrono;
    const std::time_t seconds = system_clock::to_time_t(when);
    // The milliseconds since the epoch, modulo 1000, give the fraction the seconds stamp drops;
    // for example, a time ending in 1250 ms gives 250.
    const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
    std::tm local{};
    // localtime returns a shared static buffer, hence one thread. If it fails, the stamp reads
    // 00:00:00.
    if (const std::tm* converted = std::localtime(&seconds)) {  // one thread only
        local = *converted;
    }
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));

    std::string line = stamp;
    line.append(" from ").append(EndpointText(from)).append(" ");
    return line + PrintableText(datagram);
}

std::string PrintableText(std::span<const char> bytes)
{
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // The backslash is escaped too, so a datagram holding the text \x41 prints as \x5Cx41 and
        // cannot be mistaken for an escaped byte. Example: byte 0x0A gives \x0A.
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        }
    }
    return text;
}

}  // namespace qm462::sim
