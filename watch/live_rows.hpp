#pragma once
// Each unit's live row for the board (results/live_unit.hpp): what the
// terminal shows of it now, sent to the store whenever it changed. The
// store writer keeps the latest and writes it at most twice a second (the
// unit's first report and its verdict at once).

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "results/live_unit.hpp"
#include "watch/run_recording.hpp"
#include "watch/unit_session.hpp"

namespace qm462::watch {

using WallTime = std::chrono::system_clock::time_point;

// What the rows of one invocation share.
struct LiveBasis {
    std::string station;
    std::string limitsHash;  // as the store names the runs' limits
    WallTime started;
    SteadyTime startedSteady{};
    std::string operatorName;
};

// When a quality report was taken, on both clocks: the wall clock's for
// people, the monotonic one for how long ago.
struct ReportTime {
    WallTime wall;
    SteadyTime steady;
};

// A running unit's row. `lastReport`: when its last quality report was taken.
results::LiveUnit LiveRow(const UnitSession& unit, const std::string& runId, const LiveBasis& basis,
                          std::optional<ReportTime> lastReport, SteadyTime now, WallTime wall);
// The same row with the unit's verdict, as the run ended.
results::LiveUnit EndedRow(results::LiveUnit row, const UnitSession& unit, WallTime ended);

class LiveRows {
public:
    LiveRows(RunSink& sink, LiveBasis basis, std::size_t units);

    // Something of the unit changed (a reply, a silence).
    void Touch(std::size_t unit) { m_touched.at(unit) = true; }
    // Time passed: the words of every unit may have changed ("silent for 7 s").
    void TouchAll() { m_touched.assign(m_touched.size(), true); }
    void Reported(std::size_t unit, ReportTime when);
    // The rows of the units touched that differ from what was sent last.
    void Send(std::span<const UnitSession> units, const RunRecording& runs, SteadyTime now, WallTime wall);
    // Every unit's last row, with its verdict.
    void End(std::span<const UnitSession> units, const RunRecording& runs, SteadyTime now, WallTime ended);

private:
    RunSink& m_sink;
    LiveBasis m_basis;
    std::vector<std::optional<results::LiveUnit>> m_sent;
    std::vector<std::optional<ReportTime>> m_lastReport;
    std::vector<bool> m_touched;
};

}  // namespace qm462::watch
