#include "watch/unit_session.hpp"

#include <algorithm>
#include <tuple>

#include "codec/firmware.hpp"
#include "codec/value_text.hpp"

namespace qm462::watch {

std::string_view OutcomeText(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Pass: return "PASS";
    case Outcome::Fail: return "FAIL";
    case Outcome::Incomplete: return "INCOMPLETE";
    case Outcome::NoAnswer: return "NO ANSWER";
    case Outcome::Silent: return "SILENT";
    }
    return "?";
}

UnitSession::UnitSession(UnitAddress address, const TestRules& rules, SteadyTime start)
    : m_address(std::move(address)), m_rules(rules), m_start(start), m_lastHeard(start)
{
}

void UnitSession::Heard(SteadyTime now, std::vector<Change>& changes)
{
    m_lastHeard = now;
    if (m_silentNow) {
        m_silentNow = false;
        changes.push_back(Change::Back);
    }
}

std::vector<Change> UnitSession::OnInfo(const UnitInfo& info, SteadyTime now)
{
    std::vector<Change> changes;
    Heard(now, changes);
    m_serial = info.unitId;
    m_firmwareLine = qm462::FirmwareLine(info.firmwareCode);
    if (!m_answered) {
        m_answered = true;
        changes.push_back(Change::Answered);
    }
    return changes;
}

std::vector<Change> UnitSession::OnFrequencies(const Frequencies& freq, SteadyTime now)
{
    std::vector<Change> changes;
    Heard(now, changes);
    m_kilohertz = freq.kilohertz;
    for (int channel = 0; channel < kChannelCount; ++channel) {
        m_freq[channel] = FormatMegahertz(freq.kilohertz[channel].value);
    }
    m_freqKnown = true;
    if (WindowsFull()) {
        m_freqAfterFull = true;
        CheckFrequencies();
    }
    return changes;
}

std::vector<Change> UnitSession::OnQuality(const QualityReport& report, SteadyTime now)
{
    std::vector<Change> changes;
    Heard(now, changes);
    const bool wasFull = WindowsFull();
    m_lastQuality = report;
    ++m_reports;
    changes.push_back(Change::Report);

    const double seconds = std::chrono::duration<double>(now - m_start).count();
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const ChannelQuality& q = report.channels[static_cast<std::size_t>(channel - 1)];
        m_series[static_cast<std::size_t>(channel - 1)].Add(
            {seconds, q.rssiSample.value, q.rssiMean, q.snrSample.value, q.snrMean});
    }
    if (!WindowsFull()) {
        return changes;
    }
    if (!wasFull) {
        changes.push_back(Change::WindowsFull);
        if (m_freqKnown) {
            CheckFrequencies();
        }
    }
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const auto index = static_cast<std::size_t>(channel - 1);
        Note(channel, CheckQuality(m_rules.limits.channels[index], report.channels[index]));
    }
    return changes;
}

std::vector<Change> UnitSession::OnClock(SteadyTime now)
{
    std::vector<Change> changes;
    if (!m_answered && !m_noAnswer && now - m_start > m_rules.timeout) {
        m_noAnswer = true;
        changes.push_back(Change::NoAnswer);
    }
    if (m_answered && !m_silentNow && now - m_lastHeard > m_rules.timeout) {
        m_silentNow = true;
        m_fellSilent = true;
        changes.push_back(Change::FellSilent);
    }
    return changes;
}

void UnitSession::CheckFrequencies()
{
    m_freqChecked = true;
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const auto index = static_cast<std::size_t>(channel - 1);
        Note(channel, CheckFrequency(m_rules.limits.channels[index], m_kilohertz[index]));
    }
}

void UnitSession::Note(int channel, const std::vector<Violation>& found)
{
    std::vector<Violation>& kept = m_violations[static_cast<std::size_t>(channel - 1)];
    for (const Violation& violation : found) {
        const auto same = std::find_if(kept.begin(), kept.end(),
                                       [&](const Violation& v) { return v.limit == violation.limit; });
        if (same == kept.end()) {
            kept.push_back(violation);
        } else if (violation.badness > same->badness) {
            *same = violation;
        }
    }
}

bool UnitSession::Finished() const
{
    if (m_noAnswer || m_silentNow) {
        return true;
    }
    if (m_rules.reports) {
        return m_reports >= *m_rules.reports;
    }
    return WindowsFull() && m_freqAfterFull;
}

Outcome UnitSession::Result() const
{
    if (!m_answered || m_noAnswer) {
        return Outcome::NoAnswer;
    }
    if (m_fellSilent) {
        return Outcome::Silent;
    }
    if (!Violations().empty()) {
        return Outcome::Fail;
    }
    bool needsFreq = false;
    for (const ChannelLimits& channel : m_rules.limits.channels) {
        needsFreq = needsFreq || channel.freqMhz.has_value();
    }
    if (m_rules.limits.Any() && (!WindowsFull() || (needsFreq && !m_freqChecked))) {
        return Outcome::Incomplete;
    }
    return Outcome::Pass;
}

std::vector<ChannelViolation> UnitSession::Violations() const
{
    std::vector<ChannelViolation> all;
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        for (const Violation& violation : m_violations[static_cast<std::size_t>(channel - 1)]) {
            all.push_back({channel, violation});
        }
    }
    // In the order of the limits, so that verdicts read alike for every unit.
    std::stable_sort(all.begin(), all.end(), [](const ChannelViolation& a, const ChannelViolation& b) {
        return std::tie(a.channel, a.violation.limit) < std::tie(b.channel, b.violation.limit);
    });
    return all;
}

bool UnitSession::ChannelFails(int channel, Limit limit) const
{
    const std::vector<Violation>& kept = m_violations[static_cast<std::size_t>(channel - 1)];
    return std::any_of(kept.begin(), kept.end(), [limit](const Violation& v) { return v.limit == limit; });
}

std::string UnitSession::StateText(SteadyTime now) const
{
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    if (m_noAnswer) {
        return "no answer";
    }
    if (!m_answered) {
        return "waiting";
    }
    if (now - m_lastHeard > kQuietShown) {
        return "silent for " + std::to_string(duration_cast<seconds>(now - m_lastHeard).count()) + " s";
    }
    if (!WindowsFull()) {
        return "measuring " + std::to_string(Samples()) + " of " + std::to_string(m_rules.window);
    }
    return Violations().empty() ? "pass" : "fail";
}

int ExitStatus(std::span<const UnitSession> units)
{
    int status = kExitPass;
    for (const UnitSession& unit : units) {
        switch (unit.Result()) {
        case Outcome::NoAnswer:
        case Outcome::Silent: return kExitSilent;
        case Outcome::Fail:
        case Outcome::Incomplete: status = kExitFail; break;
        case Outcome::Pass: break;
        }
    }
    return status;
}

}  // namespace qm462::watch
