/*
 * Converts a datagram's bytes, up to the first zero byte, into wide text, one character per byte
 * with code points 0 to 255.
 */
#include "platform/datagram_text.hpp"

#include <algorithm>

namespace qm462::platform {

std::wstring DatagramText(std::span<const char> bytes)
{
    // Without a zero byte, the whole span is taken.
    const auto end = std::find(bytes.begin(), bytes.end(), '\0');
    std::wstring text;
    text.reserve(static_cast<std::size_t>(end - bytes.begin()));
    for (auto it = bytes.begin(); it != end; ++it) {
        text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*it)));
    }
    return text;
}

}  // namespace qm462::platform
