#pragma once
// The unit's firmware code: ((major * 1000 + minor) * 1000 + patch) * 10 + kind.

#include <cstdint>
#include <string>

namespace qm462 {

struct FirmwareVersion {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;
    std::int32_t kind = 0;  // release kind: 0 release, 1 "PR", anything else "D"

    bool operator==(const FirmwareVersion&) const = default;
};

// Truncating division; negative codes give negative parts.
FirmwareVersion DecodeFirmware(std::int32_t code);

// "Firmware Version: %d.%d.%d" with "-PR" or "-D" after it as the kind says.
std::wstring FirmwareLine(std::int32_t code);

}  // namespace qm462
