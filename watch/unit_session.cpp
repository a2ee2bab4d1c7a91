/*
 * Follows one unit through a run on the main thread. The On* handlers take each decoded reply with
 * its arrival time, record faults, readings, frequencies and limit violations, and return the
 * Changes worth an event line; OnClock does the same for time-outs. Judge turns everything
 * gathered into a Verdict by keeping the lowest Outcome seen, and Result, StandingNow, StateText
 * and ExitStatus are all derived from it. Faults are kept once per reason and violations once per
 * limit, so repeated replies do not grow them. Frequencies are checked against the limits only
 * once the sample windows are full.
 */
#include "watch/unit_session.hpp"

#include <algorithm>
#include <tuple>

#include "codec/firmware.hpp"
#include "codec/value_text.hpp"
#include "watch/record_form.hpp"
#include "watch/strict_reading.hpp"

namespace qm462::watch {

// The final "?" is reached only for a value outside the listed enumerators.
std::string_view OutcomeText(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Silent:
        return "SILENT";
    case Outcome::ProtocolFault:
        return "PROTOCOL FAULT";
    case Outcome::UnaskedReports:
        return "UNASKED REPORTS";
    case Outcome::Fail:
        return "FAIL";
    case Outcome::Incomplete:
        return "INCOMPLETE";
    case Outcome::Pass:
        return "PASS";
    }
    return "?";
}

UnitSession::UnitSession(UnitAddress address, const TestRules& rules, SteadyTime start)
    : m_address(std::move(address)), m_rules(rules), m_start(start), m_lastHeard(start)
{}

// A unit that was marked silent and is heard again yields Back and leaves m_silentNow, while
// m_fellSilent stays set so Judge still names the silence.
void UnitSession::Heard(SteadyTime now, std::vector<Change>& changes)
{
    m_lastHeard = now;
    if (m_silentNow) {
        m_silentNow = false;
        changes.push_back(Change::Back);
    }
}

// From the second dev_info on, a recorded id or serial that differs from the previous reply is
// flagged; both are then overwritten, so the next comparison is against the latest reply. Answered
// is reported only once, and m_answeredAt starts the request time-outs in OnClock.
std::vector<Change> UnitSession::OnInfo(const UnitInfo& info, SteadyTime now)
{
    std::vector<Change> changes;
    Heard(now, changes);
    for (std::string& difference : StrictDifferences(info)) {
        Flag(std::move(difference));
    }
    // An empty text from UnitIdFault means nothing is wrong with the id.
    if (const std::string fault = UnitIdFault(info.unitId); !fault.empty()) {
        Flag(fault);
    }
    std::string unitId = RecordedUnitId(info);
    if (m_answered && (unitId != m_unitId || info.unitId != m_serial)) {
        Flag("unit id changed");
    }
    m_serial = info.unitId;
    m_unitId = std::move(unitId);
    m_firmwareLine = qm462::FirmwareLine(info.firmwareCode);
    if (!m_answered) {
        m_answered = true;
        m_answeredAt = now;
        changes.push_back(Change::Answered);
    }
    return changes;
}

// The raw items are kept in m_kilohertz for FreqKhz and CheckFrequencies; the texts are only for
// display.
std::vector<Change> UnitSession::OnFrequencies(const Frequencies& freq, SteadyTime now)
{
    std::vector<Change> changes;
    Heard(now, changes);
    for (std::string& difference : StrictDifferences(freq)) {
        Flag(std::move(difference));
    }
    m_kilohertz = freq.kilohertz;
    for (int channel = 0; channel < kChannelCount; ++channel) {
        const NumberItem& item = freq.kilohertz[static_cast<std::size_t>(channel)];
        // What was not a frequency is shown as none, never as the 0.0 it reads as.
        m_freq[static_cast<std::size_t>(channel)] = item.Clean() ? FormatExactMegahertz(item.value) : std::wstring();
        if (!item.Clean()) {
            Flag("ch" + std::to_string(channel + 1) + " freq: " + std::string(FlawName(item.flaw)));
        }
    }
    // A frequency is judged only against full windows; an fm_freq that comes after they fill also
    // sets m_freqAfterFull, which Finished needs when no report count is set.
    m_freqKnown = true;
    if (WindowsFull()) {
        m_freqAfterFull = true;
        CheckFrequencies();
    }
    return changes;
}

// wasFull is read before m_samples is replaced, so the report that first fills the windows can be
// told apart from later ones.
std::vector<Change> UnitSession::OnQuality(const QualityReport& report, SteadyTime now)
{
    std::vector<Change> changes;
    Heard(now, changes);
    const bool wasFull = WindowsFull();
    for (std::string& difference : StrictDifferences(report)) {
        Flag(std::move(difference));
    }
    ++m_reports;
    m_samples = report.samples;
    changes.push_back(Change::Report);

    // Seconds since the session started, the time axis of the sample series.
    const double seconds = std::chrono::duration<double>(now - m_start).count();
    std::array<ChannelReading, kChannelCount> readings;
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const auto index = static_cast<std::size_t>(channel - 1);
        const ChannelQuality& q = report.channels[index];
        ChannelReading& r = readings[index];
        const std::string name = "ch" + std::to_string(channel) + " ";
        // A clean sample sets the reading; a flawed one records this report's number as the
        // channel's last flaw. A mean is given only once the window can no longer hold the flawed
        // sample: with a flaw at report 4 and 3 samples per window, reports 5 and 6 give 1 and 2,
        // below 3, so no mean; report 7 gives 3 and a mean again.
        const auto sample = [&](const IntegerItem& item, int& lastFlaw, std::int64_t sum, const char* field,
                                std::optional<std::int32_t>& value, std::optional<double>& mean) {
            if (item.Clean()) {
                value = item.value;
            } else {
                lastFlaw = m_reports;
                Flag(name + field + ": " + std::string(FlawName(item.flaw)));
            }
            if (report.samples > 0 && (lastFlaw == 0 || m_reports - lastFlaw >= report.samples)) {
                mean = ExactMean(sum, report.samples);
            }
        };
        sample(q.rssiSample, m_rssiLastFlaw[index], q.rssiSum, "rssi", r.rssiSample, r.rssiMean);
        sample(q.snrSample, m_snrLastFlaw[index], q.snrSum, "snr", r.snrSample, r.snrMean);
        // The four flag items are only checked for presence; a missing one is flagged but still
        // copied into the reading.
        for (const auto& [item, field] : {std::pair{&q.multipath, "multipath"}, std::pair{&q.valid, "valid"},
                                          std::pair{&q.pilot, "pilot"}, std::pair{&q.stereo, "stereo"}}) {
            if (!item->present) {
                Flag(name + field + ": missing");
            }
        }
        r.multipath = q.multipath;
        r.valid = q.valid;
        r.pilot = q.pilot;
        r.stereo = q.stereo;
        r.windowFull = q.windowFull;
        // A point goes into the series only when both samples and both means are known for this
        // report.
        if (r.rssiSample && r.snrSample && r.rssiMean && r.snrMean) {
            m_series[index].Add({seconds, *r.rssiSample, *r.rssiMean, *r.snrSample, *r.snrMean});
        }
    }
    // Each report replaces the previous readings entirely.
    m_readings = readings;
    // Quality limits are not judged until every window holds the full number of samples.
    if (!WindowsFull()) {
        return changes;
    }
    // Only on the report that fills the windows: a frequency already known is checked now,
    // otherwise OnFrequencies checks it when it comes. m_freqAfterFull is not set here, so
    // Finished still waits for a later fm_freq.
    if (!wasFull) {
        changes.push_back(Change::WindowsFull);
        if (m_freqKnown) {
            CheckFrequencies();
        }
    }
    // Every full report is checked again; Note keeps the worst value per limit.
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const auto index = static_cast<std::size_t>(channel - 1);
        Note(channel, CheckQuality(m_rules.limits.channels[index], readings[index]));
    }
    return changes;
}

// The changes are discarded, so a silent unit heard again through such a datagram prints no Back
// line, although m_silentNow is still cleared.
void UnitSession::OnNotTaken(NotTaken why, SteadyTime now)
{
    std::vector<Change> ignored;  // the unit is heard, but a flood of such is no answer to print
    Heard(now, ignored);
    switch (why) {
    case NotTaken::Unasked:
        ++m_unasked;
        break;
    case NotTaken::TooLong:
        // The index order of m_notTaken must match notTakenNames in Judge.
        ++m_notTaken[0];
        break;
    case NotTaken::ZeroByte:
        ++m_notTaken[1];
        break;
    case NotTaken::UnknownKind:
        ++m_notTaken[2];
        break;
    }
}

// Faults are matched by reason alone, so the outcome given with the first one of a reason is the
// one kept.
void UnitSession::AddFault(Fault fault)
{
    const auto same = [&](const Fault& f) { return f.reason == fault.reason; };
    if (std::none_of(m_faults.begin(), m_faults.end(), same)) {
        m_faults.push_back(std::move(fault));
    }
}

void UnitSession::Flag(std::string reason) { AddFault({Outcome::ProtocolFault, std::move(reason)}); }

// The time-out as seconds for the reasons: 5000 ms gives NumberText(5.0) followed by " s".
std::string UnitSession::Timeout() const { return NumberText(m_rules.timeout.count() / 1000.0) + " s"; }

// Each comparison is strict, so a unit exactly at its time-out is not yet changed; each flag is
// set once, so each Change is returned at most once.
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
    // A unit that answers "dev_info" but not the requests that follow would
    // otherwise keep the run waiting for windows that never fill.
    const bool measuring = m_answered && !m_silentNow && !m_noQuality && !m_noFreq;
    // The request deadline counts from the dev_info answer: an answer at 1.2 s with a 5 s time-out
    // makes both requests due by 7.2 s.
    const SteadyTime requestsDue = m_answeredAt + kRequestLead + m_rules.timeout;
    // Missing quality reports take precedence; once either flag is set, measuring is false, so the
    // other is never raised.
    if (measuring && m_reports == 0 && now > requestsDue) {
        m_noQuality = true;
        changes.push_back(Change::NoQuality);
    } else if (measuring && !m_freqKnown && now > requestsDue) {
        m_noFreq = true;
        changes.push_back(Change::NoFreq);
    }
    return changes;
}

// Uses the last frequencies received and marks, for Judge, that a check was made with full
// windows.
void UnitSession::CheckFrequencies()
{
    m_freqChecked = true;
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const auto index = static_cast<std::size_t>(channel - 1);
        Note(channel, CheckFrequency(m_rules.limits.channels[index], m_kilohertz[index]));
    }
}

// Violations are merged per limit: a new limit is added, a known one is replaced only by a worse
// badness.
void UnitSession::Note(int channel, const std::vector<Violation>& found)
{
    std::vector<Violation>& kept = m_violations[static_cast<std::size_t>(channel - 1)];
    for (const Violation& violation : found) {
        const auto same =
            std::find_if(kept.begin(), kept.end(), [&](const Violation& v) { return v.limit == violation.limit; });
        if (same == kept.end()) {
            kept.push_back(violation);
        } else if (violation.badness > same->badness) {
            *same = violation;
        }
    }
}

// A unit that fell silent but was heard again is not finished by that silence alone. With a report
// count set, only the count decides; otherwise full windows and an fm_freq after them are needed.
bool UnitSession::Finished() const
{
    if (m_noAnswer || m_silentNow || m_noQuality || m_noFreq) {
        return true;
    }
    if (m_rules.reports) {
        return m_reports >= *m_rules.reports;
    }
    return WindowsFull() && m_freqAfterFull;
}

// std::min keeps the earliest Outcome enumerator, the weightiest. Reasons are added in order:
// silences, faults in the order added, datagrams not taken, unasked reports, incompleteness,
// interruption, missing limits. Limit violations make FAIL without a reason text; they are listed
// by Violations.
Verdict UnitSession::Judge() const
{
    Verdict verdict;
    const auto worst = [&verdict](Outcome outcome) { verdict.outcome = std::min(verdict.outcome, outcome); };
    const std::string timeout = Timeout();
    if (!m_answered || m_noAnswer) {
        worst(Outcome::Silent);
        // Without m_noAnswer the unit simply had not answered when the run ended, before its
        // time-out passed.
        verdict.reasons.push_back(m_noAnswer ? "no dev_info within " + timeout : "no dev_info before the run ended");
    } else if (m_fellSilent) {
        worst(Outcome::Silent);
        verdict.reasons.push_back("nothing heard for more than " + timeout);
    }
    if (m_noQuality) {
        worst(Outcome::Silent);
        verdict.reasons.push_back("no fm_quality within " + timeout + " of dev_info");
    } else if (m_noFreq) {
        worst(Outcome::Silent);
        verdict.reasons.push_back("no fm_freq within " + timeout + " of dev_info");
    }
    for (const Fault& fault : m_faults) {
        worst(fault.outcome);
        verdict.reasons.push_back(fault.reason);
    }
    // Indexed in the same order as m_notTaken: too long, zero byte, unknown kind.
    const char* const notTakenNames[] = {
        "datagrams too long (dropped): ", "datagrams cut by a zero byte: ", "datagrams of unknown kind: "};
    for (std::size_t kind = 0; kind < m_notTaken.size(); ++kind) {
        if (m_notTaken[kind] > 0) {
            worst(Outcome::ProtocolFault);
            verdict.reasons.push_back(notTakenNames[kind] + std::to_string(m_notTaken[kind]));
        }
    }
    if (m_unasked > 0) {
        worst(Outcome::UnaskedReports);
        verdict.reasons.push_back("unasked reports: " + std::to_string(m_unasked));
    }
    if (!Violations().empty()) {
        worst(Outcome::Fail);
    }
    // A frequency check is needed only if some channel has a frequency limit.
    bool needsFreq = false;
    for (const ChannelLimits& channel : m_rules.limits.channels) {
        needsFreq = needsFreq || channel.freqMhz.has_value();
    }
    // A unit that never answered is already SILENT, so incompleteness is judged only for units
    // that answered.
    const bool measured = m_answered && !m_noAnswer;
    if (measured && !WindowsFull()) {
        worst(Outcome::Incomplete);
        verdict.reasons.push_back("windows " + std::to_string(Samples()) + " of " + std::to_string(m_rules.window));
    } else if (measured && needsFreq && !m_freqChecked) {
        worst(Outcome::Incomplete);
        verdict.reasons.push_back("no fm_freq with full windows");
    }
    // Interruption adds a reason but never changes the outcome.
    if (m_interrupted) {
        verdict.reasons.push_back("run interrupted");
    }
    // A PASS with no limits to check says so, so it is not mistaken for a tested pass.
    if (verdict.outcome == Outcome::Pass && !m_rules.limits.Any()) {
        verdict.reasons.push_back("no limits given");
    }
    return verdict;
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

// channel is 1-based and not range-checked. No value before the first fm_freq or where the last
// one held an unclean item.
std::optional<double> UnitSession::FreqKhz(int channel) const
{
    const NumberItem& item = m_kilohertz[static_cast<std::size_t>(channel - 1)];
    return m_freqKnown && item.Clean() ? std::optional(item.value) : std::nullopt;
}

bool UnitSession::ChannelFails(int channel, Limit limit) const
{
    const std::vector<Violation>& kept = m_violations[static_cast<std::size_t>(channel - 1)];
    return std::any_of(kept.begin(), kept.end(), [limit](const Violation& v) { return v.limit == limit; });
}

// The final "?" is reached only for a value outside the listed enumerators.
std::string_view StandingName(Standing standing)
{
    switch (standing) {
    case Standing::Silent:
        return "silent";
    case Standing::ProtocolFault:
        return "protocol fault";
    case Standing::UnaskedReports:
        return "unasked reports";
    case Standing::Fail:
        return "fail";
    case Standing::Waiting:
        return "waiting";
    case Standing::Measuring:
        return "measuring";
    case Standing::Pass:
        return "pass";
    }
    return "?";
}

// Each call runs the whole Judge through Result.
Standing UnitSession::StandingNow() const
{
    if (!m_answered && !Finished()) {
        return Standing::Waiting;  // still within its time-out
    }
    switch (Result()) {
    case Outcome::Silent:
        return Standing::Silent;
    case Outcome::ProtocolFault:
        return Standing::ProtocolFault;
    case Outcome::UnaskedReports:
        return Standing::UnaskedReports;
    case Outcome::Fail:
        return Standing::Fail;
    case Outcome::Incomplete:
        // INCOMPLETE becomes Measuring for a unit that answered and Waiting for one that has not.
        return m_answered ? Standing::Measuring : Standing::Waiting;
    case Outcome::Pass:
        return Standing::Pass;
    }
    return Standing::Measuring;
}

std::string UnitSession::StateText(SteadyTime now) const
{
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    if (m_noAnswer) {
        return "silent: no dev_info";
    }
    if (m_noQuality || m_noFreq) {
        return m_noQuality ? "silent: no fm_quality" : "silent: no fm_freq";
    }
    if (!m_answered) {
        return "waiting";
    }
    if (now - m_lastHeard > kQuietShown) {
        return "silent for " + std::to_string(duration_cast<seconds>(now - m_lastHeard).count()) + " s";
    }
    const Standing standing = StandingNow();
    if (standing == Standing::Measuring) {
        return "measuring " + std::to_string(Samples()) + " of " + std::to_string(m_rules.window);
    }
    return std::string(StandingName(standing));
}

// Unwritten results take precedence over everything; the first SILENT unit returns at once; any
// other outcome but PASS gives kExitFail.
int ExitStatus(std::span<const UnitSession> units, bool resultsWritten)
{
    if (!resultsWritten) {
        return kExitNotWritten;
    }
    int status = kExitPass;
    for (const UnitSession& unit : units) {
        switch (unit.Result()) {
        case Outcome::Silent:
            return kExitSilent;
        case Outcome::ProtocolFault:
        case Outcome::UnaskedReports:
        case Outcome::Fail:
        case Outcome::Incomplete:
            status = kExitFail;
            break;
        case Outcome::Pass:
            break;
        }
    }
    return status;
}

}  // namespace qm462::watch
