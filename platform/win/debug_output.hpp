#pragma once
// What the program tells a debugger (OutputDebugString), where it reports a
// fault that the operator has no use for: one line each.

#include <windows.h>

#include <string>
#include <string_view>

namespace qm462::win {

inline void DebugOutput(std::wstring line)
{
    line += L"\n";
    ::OutputDebugStringW(line.c_str());
}

// An exception's text, byte by byte: what() is ASCII in practice.
inline std::wstring WidenCause(std::string_view cause)
{
    std::wstring wide;
    for (const char c : cause) {
        wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
    }
    return wide;
}

}  // namespace qm462::win
