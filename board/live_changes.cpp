/*
 * Turns each read of the live rows into the whole state and the part that differs from the read
 * before. Each unit is serialized without its clock-driven age and compared with the text kept
 * under its station and address from the previous call. New or changed units go into the change,
 * and keys not seen this time go into "gone". The kept map is replaced on every call, so each call
 * compares only with the one just before it.
 */
#include "live_changes.hpp"

#include "api.hpp"
#include "live_json.hpp"

namespace qm462::board {

namespace {

// {"now": ..., "units": [texts...] (, "gone": [...])}, from texts already made.
std::string StateText(results::UtcTime now, const std::vector<const std::string*>& units,
                      const results::Json* gone = nullptr)
{
    // Units are spliced in as text already serialized, so each unit is serialized once per read
    // and not again for each of the two outputs.
    std::string text = R"({"now":")" + results::IsoUtc(now) + R"(","units":[)";
    for (std::size_t i = 0; i < units.size(); ++i) {
        text += i ? "," : "";
        text += *units[i];
    }
    text += "]";
    if (gone) {
        text += R"(,"gone":)" + WireJson(*gone);
    }
    return text + "}";
}

}  // namespace

std::optional<LiveUpdate> LiveChanges::Next(const std::vector<results::LiveUnit>& units, results::UtcTime now,
                                            const QuietTimes& quiet)
{
    // Events leave out "endedAgoS": a page counts the age from "ended" and
    // "now", and the clock alone is then no change.
    std::map<Key, std::string> shown;
    std::vector<const std::string*> all;
    std::vector<const std::string*> changed;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const results::LiveUnit& unit = units[i];
        Key key{unit.station, unit.unitAddress};
        std::string text = WireJson(UnitJson(unit, now, i < quiet.size() ? quiet[i] : std::nullopt, false));
        const auto before = m_shown.find(key);
        const bool isChanged = before == m_shown.end() || before->second != text;
        // The pointers kept in `all` and `changed` stay valid while later units are inserted,
        // since std::map never moves its nodes; they are used in the update before `shown` is
        // moved away.
        const auto [at, added] = shown.insert_or_assign(std::move(key), std::move(text));
        all.push_back(&at->second);
        if (isChanged) {
            changed.push_back(&at->second);
        }
    }
    results::Json gone = results::Json::array();
    for (const auto& [key, text] : m_shown) {
        if (!shown.contains(key)) {
            gone.push_back({{"station", key.first}, {"address", key.second}});
        }
    }
    // When only the clock moved, every text matches and no key is gone, so nothing is sent, yet
    // the map is still replaced.
    if (changed.empty() && gone.empty() && !m_first) {
        m_shown = std::move(shown);
        return std::nullopt;
    }
    // std::exchange yields true only on the first call and clears the flag, so only that update is
    // marked whole.
    LiveUpdate update{StateText(now, all), StateText(now, changed, &gone), std::exchange(m_first, false)};
    m_shown = std::move(shown);
    return update;
}

}  // namespace qm462::board
