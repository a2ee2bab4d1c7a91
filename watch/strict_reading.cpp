/*
 * Reparses each reply's raw datagram with nlohmann::json and compares it with the values the
 * monitor already read, collecting ASCII reasons for each difference. Parse turns a malformed or
 * non-object datagram into one reason and ends that comparison. CompareList checks one list key
 * item by item against the per-channel reads, and the three StrictDifferences overloads choose the
 * keys for unit info, frequencies and quality. UnitIdFault judges the monitor's unit id text on
 * its own.
 */
#include "watch/strict_reading.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "watch/utf8.hpp"

namespace qm462::watch {
namespace {

using nlohmann::json;

// None for a datagram that is not one valid JSON object in UTF-8.
std::optional<json> Parse(const std::string& datagram, const char* kind, std::vector<std::string>& out)
{
    // With false as the third argument a parse error yields a discarded value instead of throwing.
    json parsed = json::parse(datagram, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        out.push_back(std::string(kind) + ": not valid JSON");
        return std::nullopt;
    }
    return parsed;
}

// A list of four numbers as the monitor read it against the strict reading:
// the number of items and every item that strictly is a number.
template <typename Item>
void CompareList(const json& reply, const char* key, const std::array<Item, kChannelCount>& read,
                 std::vector<std::string>& out)
{
    const auto list = reply.find(key);
    if (list == reply.end()) {
        return;  // missing: a fault of every channel already
    }
    if (!list->is_array()) {
        out.push_back(std::string(key) + ": not a list");
        return;
    }
    // A wrong count is reported, yet the items present, up to kChannelCount, are still compared.
    if (list->size() != kChannelCount) {
        out.push_back(std::string(key) + ": " + std::to_string(list->size()) + " items");
    }
    for (std::size_t channel = 0; channel < std::min<std::size_t>(list->size(), kChannelCount); ++channel) {
        const json& item = (*list)[channel];
        // Only a numeric item against a read whose Clean() holds is compared; other items add no
        // reason here.
        if (item.is_number() && read[channel].Clean() &&
            item.get<double>() != static_cast<double>(read[channel].value)) {
            out.push_back("ch" + std::to_string(channel + 1) + " " + key + ": read otherwise by the monitor");
        }
    }
}

}  // namespace

std::vector<std::string> StrictDifferences(const UnitInfo& info)
{
    std::vector<std::string> out;
    const auto reply = Parse(info.datagram, "dev_info", out);
    if (!reply) {
        return out;
    }
    const auto id = reply->find("unit_id");
    std::string strict;
    if (id != reply->end()) {
        // A non-string id is compared as its JSON text, so a numeric 17 becomes "17"; a missing id
        // compares as empty text.
        strict = id->is_string() ? id->get<std::string>() : id->dump();
    }
    if (strict != Utf8(info.unitId)) {
        out.push_back("unit id: read otherwise by the monitor");
    }
    // The firmware line shows what the monitor made of the code: only a whole
    // number in its 32-bit range shows what the unit sent.
    const auto firmware = reply->find("firmware");
    if (firmware == reply->end()) {
        out.push_back("firmware: missing");
    } else if (!firmware->is_number_integer()) {
        out.push_back("firmware: not a whole number");
    } else if (firmware->is_number_unsigned()
                   ? firmware->get<std::uint64_t>() != std::uint64_t(info.firmwareCode) || info.firmwareCode < 0
                   : firmware->get<std::int64_t>() != info.firmwareCode) {
        out.push_back("firmware: read otherwise by the monitor");
    }
    return out;
}

std::vector<std::string> StrictDifferences(const Frequencies& freq)
{
    std::vector<std::string> out;
    if (const auto reply = Parse(freq.datagram, "fm_freq", out)) {
        CompareList(*reply, "freq", freq.kilohertz, out);
    }
    return out;
}

std::vector<std::string> StrictDifferences(const QualityReport& report)
{
    std::vector<std::string> out;
    if (const auto reply = Parse(report.datagram, "fm_quality", out)) {
        // The samples are gathered into arrays so that CompareList reads them just like the
        // frequency list.
        std::array<IntegerItem, kChannelCount> rssi;
        std::array<IntegerItem, kChannelCount> snr;
        for (std::size_t channel = 0; channel < kChannelCount; ++channel) {
            rssi[channel] = report.channels[channel].rssiSample;
            snr[channel] = report.channels[channel].snrSample;
        }
        CompareList(*reply, "rssi", rssi, out);
        CompareList(*reply, "snr", snr, out);
    }
    return out;
}

std::string UnitIdFault(const std::wstring& unitId)
{
    if (unitId.empty()) {
        return "unit id: empty";
    }
    // Only spaces and tabs count as blank; this check comes first, so a tab-only id is reported
    // blank rather than not printable.
    if (std::all_of(unitId.begin(), unitId.end(), [](wchar_t c) { return c == L' ' || c == L'\t'; })) {
        return "unit id: blank";
    }
    // Anything outside 0x20 to 0x7E fails, tabs and all non-ASCII characters included.
    if (std::any_of(unitId.begin(), unitId.end(), [](wchar_t c) { return c < 0x20 || c > 0x7E; })) {
        return "unit id: not printable ASCII";
    }
    return {};
}

}  // namespace qm462::watch
