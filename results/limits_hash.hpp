#pragma once
// The limits of a run are kept once per distinct set, named by a hash of
// their canonical form: keys sorted, no spaces, numbers as nlohmann-json
// writes them. Two runs against the same limits share one hash, whatever
// order their limits file had.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm462::results {

std::string CanonicalJson(const nlohmann::json& value);
std::string LimitsHash(const nlohmann::json& limits);  // 64 lower-case hex digits: SHA-256 of the canonical form

std::array<std::uint8_t, 32> Sha256(std::string_view data);

}  // namespace qm462::results
