#include "live_changes.hpp"

#include "api.hpp"
#include "live_json.hpp"

namespace qm462::board {

std::optional<LiveUpdate> LiveChanges::Next(const std::vector<results::LiveUnit>& units, results::UtcTime now)
{
    results::Json changed = results::Json::array();
    std::map<Key, std::string> shown;
    for (const results::LiveUnit& unit : units) {
        Key key{unit.station, unit.unitAddress};
        std::string text = WireJson(UnitJson(unit, now, false));
        const auto before = m_shown.find(key);
        if (before == m_shown.end() || before->second != text) {
            changed.push_back(UnitJson(unit, now));
        }
        shown.insert_or_assign(std::move(key), std::move(text));
    }
    results::Json gone = results::Json::array();
    for (const auto& [key, text] : m_shown) {
        if (!shown.contains(key)) {
            gone.push_back({{"station", key.first}, {"address", key.second}});
        }
    }
    m_shown = std::move(shown);
    if (changed.empty() && gone.empty() && !m_first) {
        return std::nullopt;
    }
    const bool whole = std::exchange(m_first, false);
    const std::string stamp = results::IsoUtc(now);
    return LiveUpdate{WireJson(LiveJson(units, now)),
                      WireJson({{"now", stamp}, {"units", std::move(changed)}, {"gone", std::move(gone)}}), whole};
}

}  // namespace qm462::board
