/*
 * Checks that a firmware code packs major, minor, patch and a kind digit in decimal, and that
 * DecodeFirmware and FirmwareLine unpack it, with the kind shown as a suffix after the version.
 */
#include "codec/firmware.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace qm462 {
namespace {

std::int32_t Pack(std::int32_t major, std::int32_t minor, std::int32_t patch, std::int32_t kind)
{
    // Pack(1, 20, 304, 0) gives ((1000 + 20) × 1000 + 304) × 10 = 10203040: the kind is the last
    // digit, patch and minor take three digits each, and major takes the rest.
    return ((major * 1000 + minor) * 1000 + patch) * 10 + kind;
}

TEST(Firmware, DecodeRoundTripsThePackedParts)
{
    EXPECT_EQ(DecodeFirmware(Pack(1, 20, 304, 0)), (FirmwareVersion{1, 20, 304, 0}));
    EXPECT_EQ(DecodeFirmware(Pack(1, 20, 304, 0) + 1), (FirmwareVersion{1, 20, 304, 1}));
    // Pack(214, 748, 364, 7) is exactly INT32_MAX, the largest code that fits.
    EXPECT_EQ(DecodeFirmware(Pack(214, 748, 364, 7)), (FirmwareVersion{214, 748, 364, 7}));
}

TEST(Firmware, VersionLines)
{
    const struct {
        std::int32_t code;
        const wchar_t* line;
    } cases[] = {
        {Pack(1, 2, 3, 0), L"Firmware Version: 1.2.3"},
        {Pack(1, 2, 3, 1), L"Firmware Version: 1.2.3-PR"},
        {Pack(1, 2, 3, 2), L"Firmware Version: 1.2.3-D"},
        {Pack(1, 20, 304, 1), L"Firmware Version: 1.20.304-PR"},
        {0, L"Firmware Version: 0.0.0"},
        {1, L"Firmware Version: 0.0.0-PR"},
        {9, L"Firmware Version: 0.0.0-D"},
        {std::numeric_limits<std::int32_t>::max(), L"Firmware Version: 214.748.364-D"},
        // Truncating division: the parts and the kind keep the sign of the code.
        {-11, L"Firmware Version: 0.0.-1-D"},
        {-10, L"Firmware Version: 0.0.-1"},
        {std::numeric_limits<std::int32_t>::min(), L"Firmware Version: -214.-748.-364-D"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirmwareLine(c.code), c.line) << c.code;
    }
}

}  // namespace
}  // namespace qm462
