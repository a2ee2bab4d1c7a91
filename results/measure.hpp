#pragma once
// The measures a figure such as Cpk is taken of, by name: read from a
// command line or a query without a store.

#include <optional>
#include <string_view>

namespace qm462::results {

enum class Measure { Rssi, Snr };
std::string_view MeasureName(Measure measure);  // "rssi", "snr"
// Any case.
std::optional<Measure> ParseMeasure(std::string_view text);

}  // namespace qm462::results
