/*
 * Converts between each measure and its lowercase name; parsing lowers the text byte by byte
 * first, so "RSSI" or "Snr" are read as well, and any other text gives none.
 */
#include "results/measure.hpp"

#include <cctype>
#include <string>

namespace qm462::results {

std::string_view MeasureName(Measure measure) { return measure == Measure::Rssi ? "rssi" : "snr"; }

std::optional<Measure> ParseMeasure(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower == "rssi") {
        return Measure::Rssi;
    }
    if (lower == "snr") {
        return Measure::Snr;
    }
    return std::nullopt;
}

}  // namespace qm462::results
