#include "watch/limits_file.hpp"

#include <functional>
#include <nlohmann/json.hpp>

namespace qm462::watch {
namespace {

using Json = nlohmann::json;

// Applies `set` to each channel: one value for all, or a list of four.
std::string ForEachChannel(const std::string& key, const Json& value,
                           const std::function<bool(const Json&, ChannelLimits&)>& set, Limits& limits)
{
    if (value.is_array()) {
        if (value.size() != limits.channels.size()) {
            return "\"" + key + "\": a list needs exactly 4 values, one per channel";
        }
        for (std::size_t i = 0; i < limits.channels.size(); ++i) {
            if (!value[i].is_null() && !set(value[i], limits.channels[i])) {
                return "\"" + key + "\": bad value for channel " + std::to_string(i + 1);
            }
        }
        return {};
    }
    for (ChannelLimits& channel : limits.channels) {
        if (!set(value, channel)) {
            return "\"" + key + "\": bad value " + value.dump();
        }
    }
    return {};
}

bool SetNumber(const Json& value, std::optional<double>& target)
{
    if (!value.is_number()) {
        return false;
    }
    target = value.get<double>();
    return true;
}

bool SetFlag(const Json& value, bool& target)
{
    if (!value.is_boolean()) {
        return false;
    }
    target = value.get<bool>();
    return true;
}

}  // namespace

std::string ReadLimitsJson(std::string_view json, Limits& limits)
{
    const Json root = Json::parse(json, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) {
        return "not valid JSON";
    }
    if (!root.is_object()) {
        return "the top level must be an object";
    }
    using Setter = std::function<bool(const Json&, ChannelLimits&)>;
    const auto number = [](std::optional<double> ChannelLimits::*field) -> Setter {
        return [field](const Json& v, ChannelLimits& c) { return SetNumber(v, c.*field); };
    };
    const auto flag = [](bool ChannelLimits::*field) -> Setter {
        return [field](const Json& v, ChannelLimits& c) { return SetFlag(v, c.*field); };
    };
    const auto setterFor = [&](Limit limit) -> Setter {
        switch (limit) {
        case Limit::MinRssi: return number(&ChannelLimits::minRssi);
        case Limit::MinSnr: return number(&ChannelLimits::minSnr);
        case Limit::MaxMultipath: return number(&ChannelLimits::maxMultipath);
        case Limit::RequireValid: return flag(&ChannelLimits::requireValid);
        case Limit::RequirePilot: return flag(&ChannelLimits::requirePilot);
        case Limit::RequireStereo: return flag(&ChannelLimits::requireStereo);
        case Limit::Freq: return number(&ChannelLimits::freqMhz);
        }
        return {};
    };

    for (const auto& [key, value] : root.items()) {
        Setter set;
        for (const Limit limit : kAllLimits) {
            if (key == LimitName(limit)) {
                set = setterFor(limit);
            }
        }
        if (key == "freq-tolerance") {
            set = [](const Json& v, ChannelLimits& c) {
                return v.is_number() && v.get<double>() >= 0 && (c.freqTolerance = v.get<double>(), true);
            };
        }
        if (!set) {
            return "unknown key \"" + key + "\"";
        }
        if (std::string error = ForEachChannel(key, value, set, limits); !error.empty()) {
            return error;
        }
    }
    return {};
}

}  // namespace qm462::watch
