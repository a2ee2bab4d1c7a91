#pragma once
// The texts that the monitor sends to a unit, formatted without allocating.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm462 {

// Far above the longest text (an "ack" is at most 59 bytes).
using MessageBuffer = std::array<char, 512>;

// Each returns the text, which lives in `buffer` and has no terminating zero.
std::string_view FormatDevFind(MessageBuffer& buffer, std::int32_t msgId);
std::string_view FormatGetFmFreq(MessageBuffer& buffer, std::int32_t msgId);
std::string_view FormatGetFmQuality(MessageBuffer& buffer, std::int32_t msgId);
std::string_view FormatAck(MessageBuffer& buffer, std::int32_t msgId, std::int32_t ackMsgId);

}  // namespace qm462
