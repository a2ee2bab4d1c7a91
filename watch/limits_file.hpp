#pragma once
// The limits file: a JSON object with the command line's limit names, each
// value either one for all four channels or a list of four (null: none).

#include <string>
#include <string_view>

#include "watch/limits.hpp"

namespace qm462::watch {

// Sets the limits that `json` names. Empty text when it is usable, else what
// is wrong with it, naming the key.
std::string ReadLimitsJson(std::string_view json, Limits& limits);

}  // namespace qm462::watch
