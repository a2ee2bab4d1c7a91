/*
 * Builds each unit's live row from its session and sends it to the RunSink only when it changed.
 * Touch, TouchAll and Reported mark units for the next Send. Send rebuilds the row of each marked
 * unit and compares it with the last row sent, ignoring the update time and report age. End sends
 * every unit's row with its verdict, whether or not it changed.
 */
#include "watch/live_rows.hpp"

#include <algorithm>

#include "watch/record_form.hpp"
#include "watch/utf8.hpp"

namespace qm462::watch {
namespace {

// Wall times are stored floored to whole milliseconds.
results::UtcTime Utc(WallTime time) { return std::chrono::floor<std::chrono::milliseconds>(time); }

}  // namespace

results::LiveUnit LiveRow(const UnitSession& unit, const std::string& runId, const LiveBasis& basis,
                          std::optional<ReportTime> lastReport, SteadyTime now, WallTime wall)
{
    results::LiveUnit row;
    row.station = basis.station;
    row.unitAddress = unit.Address().text;
    row.runId = runId;
    // The unit id and firmware are filled only once the unit has answered; before that they keep
    // their defaults.
    if (unit.Answered()) {
        row.unitId = unit.UnitId();
        row.firmwareLine = Utf8(unit.FirmwareLine());
    }
    row.limitsHash = basis.limitsHash;
    row.window = unit.Window();
    row.timeout = unit.Rules().timeout;
    row.started = Utc(basis.started);
    row.updated = Utc(wall);
    if (lastReport) {
        row.lastReport = Utc(lastReport->wall);
    }
    // Before any report, the age runs from the invocation's start; a negative difference is
    // clamped to zero.
    const SteadyTime heard = lastReport ? lastReport->steady : basis.startedSteady;
    row.reportAge = std::max(std::chrono::milliseconds{0}, std::chrono::floor<std::chrono::milliseconds>(now - heard));
    row.reports = unit.Reports();
    row.state = unit.StateText(now);
    row.standing = std::string(StandingName(unit.StandingNow()));
    if (!basis.operatorName.empty()) {
        row.operatorName = basis.operatorName;
    }
    const std::vector<ChannelViolation> missed = unit.Violations();
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const auto index = static_cast<std::size_t>(channel - 1);
        results::LiveChannel& out = row.channels[index];
        out.freqKhz = unit.FreqKhz(channel);
        // Means and item texts are copied only when the session has readings; the frequency is
        // copied either way.
        if (const auto& readings = unit.Readings()) {
            const ChannelReading& reading = (*readings)[index];
            out.rssiMean = reading.rssiMean;
            out.snrMean = reading.snrMean;
            out.multipath = RecordForm(reading.multipath.text);
            out.valid = RecordForm(reading.valid.text);
            out.pilot = RecordForm(reading.pilot.text);
            out.stereo = RecordForm(reading.stereo.text);
        }
        // Each missed limit is listed by name under its channel, in the order Violations returns
        // them.
        for (const ChannelViolation& v : missed) {
            if (v.channel == channel) {
                out.missed.emplace_back(LimitName(v.violation.limit));
            }
        }
    }
    return row;
}

results::LiveUnit EndedRow(results::LiveUnit row, const UnitSession& unit, WallTime ended)
{
    const Outcome outcome = unit.Result();
    row.outcome = StoredOutcome(outcome);
    row.ended = Utc(ended);
    row.updated = Utc(ended);
    row.state = std::string(OutcomeText(outcome));
    return row;
}

// Every unit starts touched, so the first Send writes all rows.
LiveRows::LiveRows(RunSink& sink, LiveBasis basis, std::size_t units)
    : m_sink(sink), m_basis(std::move(basis)), m_sent(units), m_lastReport(units), m_touched(units, true)
{}

void LiveRows::Reported(std::size_t unit, ReportTime when)
{
    // at throws for a unit index beyond the count given to the constructor.
    m_lastReport.at(unit) = when;
    Touch(unit);
}

void LiveRows::Send(std::span<const UnitSession> units, const RunRecording& runs, SteadyTime now, WallTime wall)
{
    for (std::size_t u = 0; u < units.size(); ++u) {
        if (!m_touched[u]) {
            continue;
        }
        m_touched[u] = false;
        results::LiveUnit row = LiveRow(units[u], runs.RunId(u), m_basis, m_lastReport[u], now, wall);
        // A unit never sent before always goes out.
        if (m_sent[u]) {
            // The time alone is no change: a reader adds the time since it
            // saw the row change to the quiet time written.
            results::LiveUnit same = row;
            same.updated = m_sent[u]->updated;
            same.reportAge = m_sent[u]->reportAge;
            if (same == *m_sent[u]) {
                continue;
            }
        }
        m_sink.Live(row);
        m_sent[u] = std::move(row);
    }
}

void LiveRows::End(std::span<const UnitSession> units, const RunRecording& runs, SteadyTime now, WallTime ended)
{
    for (std::size_t u = 0; u < units.size(); ++u) {
        // End ignores the touched flags and the last row sent, so every unit's final row goes out.
        m_sink.Live(EndedRow(LiveRow(units[u], runs.RunId(u), m_basis, m_lastReport[u], now, ended), units[u], ended));
    }
}

}  // namespace qm462::watch
