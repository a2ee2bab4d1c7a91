#pragma once
// Unit texts arrive as wide characters (one per byte on Linux, UTF-16 on
// Windows); every file and terminal line the watch writes is UTF-8.

#include <string>
#include <string_view>

namespace qm462::watch {

// Each character as UTF-8; what is no Unicode scalar value (a lone UTF-16
// surrogate, a value above 0x10FFFF) becomes U+FFFD, so the result is always
// valid UTF-8.
std::string Utf8(std::wstring_view text);

}  // namespace qm462::watch
