#include "platform/datagram_text.hpp"

#include <windows.h>

#include <algorithm>

namespace qm462::platform {

std::wstring DatagramText(std::span<const char> bytes)
{
    const int length = static_cast<int>(std::find(bytes.begin(), bytes.end(), '\0') - bytes.begin());
    if (length == 0) {
        return {};
    }
    // One byte never gives more than one UTF-16 unit in an ANSI code page.
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    const int converted = ::MultiByteToWideChar(CP_THREAD_ACP, 0, bytes.data(), length, text.data(), length);
    text.resize(static_cast<std::size_t>(std::max(converted, 0)));
    return text;
}

}  // namespace qm462::platform
