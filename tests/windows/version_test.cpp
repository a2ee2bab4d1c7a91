// The version that CMake's project carries is the one the program shows in
// its caption and in its version resource.

#include <windows.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>
#include <tuple>
#include <vector>

#include "monitor/qm462_dlg.hpp"
#include "gui_harness.hpp"

namespace qm462::test {
namespace {

// Set by the build from the project version, not from the generated header.
const std::wstring kProjectVersion = L"" QM462_EXPECTED_VERSION;

// Splits a dotted version into numbers and pads to four: "1.0.2" gives 1, 0, 2, 0. At the last
// part find returns npos, so dot - at wraps and substr takes the rest; an empty or non-numeric
// part makes stoul throw, and parts beyond four are dropped.
std::vector<unsigned> VersionParts(const std::wstring& text)
{
    std::vector<unsigned> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        const std::size_t dot = text.find(L'.', at);
        parts.push_back(static_cast<unsigned>(std::stoul(text.substr(at, dot - at))));
        if (dot == std::wstring::npos) {
            break;
        }
        at = dot + 1;
    }
    parts.resize(4, 0);
    return parts;
}

// The version resource of this test program, which links the monitor's
// resources unchanged.
std::vector<BYTE> OwnVersionResource()
{
    // A null module handle gives the path of this test program's own executable.
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    DWORD ignored = 0;
    // A size of 0 means there is no version resource, and the empty vector is returned as the
    // failure.
    std::vector<BYTE> data(::GetFileVersionInfoSizeW(path, &ignored));
    if (data.empty() || !::GetFileVersionInfoW(path, 0, static_cast<DWORD>(data.size()), data.data())) {
        return {};
    }
    return data;
}

std::wstring StringValue(std::vector<BYTE>& resource, const wchar_t* name)
{
    void* value = nullptr;
    UINT length = 0;
    // Only the string block keyed 040904b0 is looked up; any other block reads as missing.
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    if (!::VerQueryValueW(resource.data(), key.c_str(), &value, &length) || value == nullptr) {
        return L"(missing)";
    }
    // VerQueryValueW points into the resource buffer, which is why it is taken non-const and must
    // outlive the pointer; the text is copied out here.
    return static_cast<const wchar_t*>(value);
}

TEST(Version, CaptionAndVersionResourceCarryTheProjectVersion)
{
    QM462Dlg dlg;
    RunModal(dlg, {[&](HWND main) { EXPECT_EQ(TextOf(main), L"QM-462 Quality Test " + kProjectVersion); }});

    std::vector<BYTE> resource = OwnVersionResource();
    ASSERT_FALSE(resource.empty()) << "no version resource";
    void* fixed = nullptr;
    UINT length = 0;
    // The root key "\\" yields the fixed-size block with the numeric versions.
    ASSERT_TRUE(::VerQueryValueW(resource.data(), L"\\", &fixed, &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    const auto& info = *static_cast<const VS_FIXEDFILEINFO*>(fixed);
    const std::vector<unsigned> wanted = VersionParts(kProjectVersion);
    for (const auto& [name, ms, ls] : {std::tuple{"file", info.dwFileVersionMS, info.dwFileVersionLS},
                                       std::tuple{"product", info.dwProductVersionMS, info.dwProductVersionLS}}) {
        SCOPED_TRACE(name);
        // Each 32-bit half holds two 16-bit parts, high word first: for "1.0.2", MS holds 1 and 0,
        // LS holds 2 and 0.
        EXPECT_EQ(HIWORD(ms), wanted[0]);
        EXPECT_EQ(LOWORD(ms), wanted[1]);
        EXPECT_EQ(HIWORD(ls), wanted[2]);
        EXPECT_EQ(LOWORD(ls), wanted[3]);
    }
    for (const wchar_t* name : {L"FileVersion", L"ProductVersion"}) {
        EXPECT_EQ(StringValue(resource, name), kProjectVersion) << std::string(name, name + wcslen(name));
    }
    EXPECT_EQ(StringValue(resource, L"ProductName"), L"QM-462 Quality Test");
}

}  // namespace
}  // namespace qm462::test
