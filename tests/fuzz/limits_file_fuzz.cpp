// Arbitrary text as a limits file. What it sets is within the ranges the
// limits take, and written back as a limits file it reads as the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "watch/limits_file.hpp"
#include "watch/number_range.hpp"

namespace {

using namespace qm462::watch;
using Json = nlohmann::json;

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

// Every limit of every channel as a list of four; null where a number is none.
std::string Written(const Limits& limits)
{
    Json file = Json::object();
    for (const ChannelLimits& c : limits.channels) {
        const auto number = [](const std::optional<double>& value) { return value ? Json(*value) : Json(); };
        file["min-rssi"].push_back(number(c.minRssi));
        file["min-snr"].push_back(number(c.minSnr));
        file["max-multipath"].push_back(number(c.maxMultipath));
        file["require-valid"].push_back(c.requireValid);
        file["require-pilot"].push_back(c.requirePilot);
        file["require-stereo"].push_back(c.requireStereo);
        file["freq"].push_back(number(c.freqMhz));
        file["freq-tolerance"].push_back(c.freqTolerance);
    }
    return file.dump(2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Limits limits;
    const std::string error = ReadLimitsJson(text, limits);
    if (!error.empty()) {
        return 0;
    }
    for (const ChannelLimits& c : limits.channels) {
        const auto within = [](Limit limit, const std::optional<double>& value) {
            return !value || LimitRange(limit)->Contains(*value);
        };
        Check(within(Limit::MinRssi, c.minRssi) && within(Limit::MinSnr, c.minSnr) &&
              within(Limit::MaxMultipath, c.maxMultipath) && within(Limit::Freq, c.freqMhz) &&
              kFreqToleranceRange.Contains(c.freqTolerance));
    }
    Limits again;
    Check(ReadLimitsJson(Written(limits), again).empty());
    Check(again == limits);
    return 0;
}
