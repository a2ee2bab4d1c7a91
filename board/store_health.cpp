/*
 * Keeps, under one mutex, the last good read time, the current failure and any read under way.
 * Begin marks a read, and Good or Failed ends it; Json reports all three and judges a stalled read
 * at the time it is called.
 */
#include "store_health.hpp"

namespace qm462::board {

void StoreHealth::Begin(results::UtcTime now, Steady::time_point steadyNow)
{
    const std::lock_guard lock(m_mutex);
    m_busy.emplace(now, steadyNow);
}

void StoreHealth::Good(results::UtcTime now)
{
    const std::lock_guard lock(m_mutex);
    m_asOf = now;
    m_failure.reset();
    m_busy.reset();
}

void StoreHealth::Failed(std::string problem, std::string reason, results::UtcTime now)
{
    const std::lock_guard lock(m_mutex);
    // The failure keeps its earliest start: an ongoing failure's since, else when the failed read
    // began, else now.
    const results::UtcTime since = m_failure ? m_failure->since : m_busy ? m_busy->first : now;
    m_failure = Failure{std::move(problem), std::move(reason), since};
    m_busy.reset();
}

bool StoreHealth::Ok() const
{
    const std::lock_guard lock(m_mutex);
    return !m_failure;
}

bool StoreHealth::Known() const
{
    const std::lock_guard lock(m_mutex);
    return m_asOf || m_failure;
}

results::Json StoreHealth::Json(results::UtcTime now, Steady::time_point steadyNow) const
{
    const std::lock_guard lock(m_mutex);
    results::Json json{{"now", results::IsoUtc(now)},
                       {"asOf", m_asOf ? results::Json(results::IsoUtc(*m_asOf)) : results::Json(nullptr)}};
    std::optional<Failure> failure = m_failure;
    // A read busy longer than m_stall counts as failed only in this report; nothing is stored, so
    // a later Good clears it. For example, with a 5 s stall and a read busy for 7.4 s, it is
    // reported as 7 s.
    if (!failure && m_busy && steadyNow - m_busy->second > m_stall) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(steadyNow - m_busy->second);
        failure = Failure{"the store does not answer", "no answer for " + std::to_string(waited.count()) + " s",
                          m_busy->first};
    }
    json["ok"] = !failure;
    if (failure) {
        json["problem"] = failure->problem;
        json["reason"] = failure->reason;
        json["since"] = results::IsoUtc(failure->since);
    }
    return json;
}

}  // namespace qm462::board
