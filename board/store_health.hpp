#pragma once
// How current the board's view of the live rows is: when it was last true
// (the last read or change check that succeeded) and the store's state: ok,
// what failed and since when, or a read that has not answered for longer
// than `stall`. Written by the live watch, read for the "health" events by
// another thread.

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "results/report_json.hpp"
#include "results/run_record.hpp"

namespace qm462::board {

class StoreHealth {
public:
    using Steady = std::chrono::steady_clock;
    explicit StoreHealth(std::chrono::milliseconds stall) : m_stall(stall) {}

    // A read or check of the store begins.
    void Begin(results::UtcTime now, Steady::time_point steadyNow);
    // It answered: the view is true as of `now`.
    void Good(results::UtcTime now);
    // It failed; `since` stays that of the first failure until one is good.
    void Failed(std::string problem, std::string reason, results::UtcTime now);
    bool Ok() const;
    // Whether a read succeeded or failed yet.
    bool Known() const;

    // {"now", "asOf": ... or null, "ok": true} or, when not,
    // {..., "ok": false, "problem", "reason", "since"}.
    results::Json Json(results::UtcTime now, Steady::time_point steadyNow) const;

private:
    struct Failure {
        std::string problem;
        std::string reason;
        results::UtcTime since;
    };

    std::chrono::milliseconds m_stall;
    mutable std::mutex m_mutex;
    std::optional<results::UtcTime> m_asOf;
    std::optional<Failure> m_failure;
    std::optional<std::pair<results::UtcTime, Steady::time_point>> m_busy;  // a read under way, since
};

}  // namespace qm462::board
