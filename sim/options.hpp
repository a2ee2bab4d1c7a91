#pragma once
// The simulator's command line: what the simulated unit is and how it behaves.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/protocol.hpp"

namespace qm462::sim {

using Numbers = std::array<std::int32_t, 4>;
using Items = std::array<std::string, 4>;

struct SimOptions {
    std::string addressText = "127.0.0.1";
    std::uint32_t address = 0;  // network byte order; set from addressText
    std::uint16_t port = kUnitPort;
    std::string unitId = "QM462-00017";
    std::int32_t firmware = 10020030;  // 1.2.3, release
    Numbers freq = {98500, 87500, 104300, 108000};
    Numbers rssi = {-40, -52, -61, -75};
    Numbers snr = {30, 28, 25, 20};
    Items multipath = {"1", "2", "3", "4"};
    Items valid = {"1", "1", "1", "1"};
    Items pilot = {"1", "0", "1", "1"};
    Items stereo = {"1", "0", "1", "1"};
    std::int32_t walk = 2;  // largest distance of RSSI and SNR from their bases
    std::uint32_t seed = 1;
    double floodRate = 0;        // unsolicited quality reports per second; 0: none
    double durationSeconds = 0;  // 0: until interrupted
    bool quiet = false;
};

struct ParseResult {
    enum class Kind { Run, Help, Error } kind = Kind::Run;
    SimOptions options;
    std::string error;  // for Kind::Error, one line without the program name
};

// The arguments after the program name.
ParseResult ParseOptions(std::span<const std::string_view> args);

std::string UsageText();

}  // namespace qm462::sim
