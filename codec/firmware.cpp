/*
 * Unpacks a unit's packed firmware code into its version parts and builds the info line shown for
 * it.
 */
#include "codec/firmware.hpp"

#include "codec/value_text.hpp"

namespace qm462 {

FirmwareVersion DecodeFirmware(std::int32_t code)
{
    // For 10020031 the version is 1002003, giving major 1, minor 2, patch 3 and kind 1, shown as
    // "1.2.3-PR".
    const std::int32_t version = code / 10;
    return FirmwareVersion{
        .major = version / 1000000,
        .minor = (version / 1000) % 1000,
        .patch = version % 1000,
        .kind = code % 10,
    };
}

std::wstring FirmwareLine(std::int32_t code)
{
    const FirmwareVersion v = DecodeFirmware(code);
    std::wstring line =
        L"Firmware Version: " + FormatInteger(v.major) + L"." + FormatInteger(v.minor) + L"." + FormatInteger(v.patch);
    if (v.kind == 1) {
        line += L"-PR";
    } else if (v.kind != 0) {
        line += L"-D";
    }
    return line;
}

}  // namespace qm462
