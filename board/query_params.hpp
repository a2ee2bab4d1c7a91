#pragma once
// A request target's path and query, and the values the board's API takes
// from it. A value that cannot be right is a BadRequest (400), never a guess.

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "codec/protocol.hpp"
#include "results/measure.hpp"
#include "results/period.hpp"

namespace qm462::board {

class BadRequest : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Target {
    std::string path;
    std::map<std::string, std::string> query;  // percent-decoded
};

// Throws BadRequest for a bad %-escape or a name given twice.
Target ParseTarget(std::string_view target);

// Throws BadRequest when the query holds a name not in `allowed`.
void AllowOnly(const Target& target, std::initializer_list<std::string_view> allowed);

// "today" (since 00:00 UTC), "24h", "7d" or "30d" back from now; or
// from= and to= (ISO times, from before to) where `allowRange`. Without
// any: today.
results::Period PeriodOf(const Target& target, results::UtcTime now, bool allowRange);

// A unit id as the store keeps it: UTF-8, at most 256 bytes.
std::string SerialOf(const Target& target);
// A run id: a UUID.
std::string RunIdOf(const Target& target);
// measure= (rssi or snr) and channel= (1 to 4) together, or neither (none).
std::optional<std::pair<results::Measure, int>> FigureOf(const Target& target);

}  // namespace qm462::board
