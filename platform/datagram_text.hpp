#pragma once

#include <span>
#include <string>

namespace qm462::platform {

// The received bytes up to the first zero byte, as wide text: in the thread's
// ANSI code page on Windows; elsewhere each byte is taken as its Latin-1
// character, which is exact for ASCII and never fails.
std::wstring DatagramText(std::span<const char> bytes);

}  // namespace qm462::platform
