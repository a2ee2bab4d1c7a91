#pragma once
// The facts of the conversation with a QM-462 unit that every program shares.

#include <cstddef>
#include <cstdint>

namespace qm462 {

// Units listen on this UDP port and answer from it.
inline constexpr std::uint16_t kUnitPort = 5000;
// Datagrams of up to this many bytes are read; a longer one is lost whole.
inline constexpr std::size_t kMaxDatagram = 511;
// Receive channels of a unit: every list in a reply has one item each.
inline constexpr int kChannelCount = 4;
// Averaging window lengths, in quality reports.
inline constexpr int kMinWindow = 1;
inline constexpr int kMaxWindow = 600;

}  // namespace qm462
