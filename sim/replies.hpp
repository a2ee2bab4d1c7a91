#pragma once
// The compact JSON texts of the unit's answers.

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/options.hpp"

namespace qm462::sim {

// The monitor drops any datagram longer than this.
inline constexpr std::size_t kMaxReplyBytes = kMaxDatagram;

std::string FormatDevInfo(std::int32_t msgId, std::string_view unitId, std::int32_t firmware);
std::string FormatFmFreq(std::int32_t msgId, const Numbers& freq);
// RSSI and SNR as given; multipath, valid, pilot and stereo from the options.
std::string FormatFmQuality(std::int32_t msgId, const Numbers& rssi, const Numbers& snr, const SimOptions& options);

}  // namespace qm462::sim
