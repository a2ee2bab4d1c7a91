/*
 * RunRecording keeps one UnitRun per unit in the order of the units given to Prepare, and the
 * `unit` index in every later call refers to that order; at() throws std::out_of_range for an
 * index that was never prepared. Prepare makes each run's id and start, and Begin announces the
 * starts to the sinks. OnInfo, OnFrequencies and OnQuality then feed each run as the link reports.
 * End builds each run's verdict and channel results from its session and from the tracked values,
 * and passes them to every sink. Free helpers make the run id, the limits as JSON and the
 * station's default name.
 */
#include "watch/run_recording.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <tuple>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "codec/firmware.hpp"
#include "codec/value_text.hpp"
#include "qm462_version.h"
#include "watch/record_form.hpp"
#include "watch/utf8.hpp"

namespace qm462::watch {
namespace {

using results::ChannelResult;
using results::LimitResult;

// Flooring keeps the stored millisecond from ever lying after the real time.
results::UtcTime Utc(std::chrono::system_clock::time_point time)
{
    return std::chrono::floor<std::chrono::milliseconds>(time);
}

// Only a reading with no flaw yields a number; a flawed one yields nothing, so it never moves a
// range or a worst value.
std::optional<double> CleanNumber(const std::wstring& text)
{
    const NumberItem item = ReadNumberItem(text);
    return item.Clean() ? std::optional(item.value) : std::nullopt;
}

// The first value sets both bounds, and later values only push them outward; for example, 10, then
// 7, then 12 leaves low 7 and high 12.
void Widen(std::optional<double>& low, std::optional<double>& high, double value)
{
    low = low ? std::min(*low, value) : value;
    high = high ? std::max(*high, value) : value;
}

void Lower(std::optional<double>& low, double value) { low = low ? std::min(*low, value) : value; }

// Each distinct "item: flaw" text is kept once, in the order first seen, so a flaw that repeats
// across many reports is listed only once.
void NoteFault(std::vector<std::string>& faults, const char* item, ItemFlaw flaw)
{
    if (flaw == ItemFlaw::None) {
        return;
    }
    std::string fault = std::string(item) + ": " + std::string(FlawName(flaw));
    if (std::find(faults.begin(), faults.end(), fault) == faults.end()) {
        faults.push_back(std::move(fault));
    }
}

}  // namespace

// Each watch outcome maps to the store's outcome of the same name; a value outside the listed
// cases falls back to Incomplete.
results::Outcome StoredOutcome(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Silent:
        return results::Outcome::Silent;
    case Outcome::ProtocolFault:
        return results::Outcome::ProtocolFault;
    case Outcome::UnaskedReports:
        return results::Outcome::UnaskedReports;
    case Outcome::Fail:
        return results::Outcome::Fail;
    case Outcome::Incomplete:
        return results::Outcome::Incomplete;
    case Outcome::Pass:
        return results::Outcome::Pass;
    }
    return results::Outcome::Incomplete;
}

// The limits are turned into JSON once here, because every run's start carries the same limits.
RunRecording::RunRecording(RunContext context, const TestRules& rules, std::vector<RunSink*> sinks)
    : m_context(std::move(context)), m_rules(rules), m_limits(LimitsJson(rules.limits)), m_sinks(std::move(sinks))
{}

void RunRecording::Start(std::span<const UnitSession> units, std::chrono::system_clock::time_point wall,
                         SteadyTime steady)
{
    Prepare(units, wall, steady);
    Begin(m_sinks);
}

const std::vector<results::RunStart>& RunRecording::Prepare(std::span<const UnitSession> units,
                                                            std::chrono::system_clock::time_point wall,
                                                            SteadyTime steady)
{
    // Each unit gets a fresh random run id. All runs share the same wall and steady start times.
    for (const UnitSession& unit : units) {
        UnitRun run;
        run.runId = NewRunId();
        // Report offsets are measured from this steady time, so changes to the wall clock do not
        // affect them.
        run.started = steady;
        results::RunStart start;
        start.runId = run.runId;
        start.station = m_context.station;
        start.operatorName = m_context.operatorName;
        start.unitAddress = unit.Address().text;
        start.softwareVersion = QM462_VERSION_TEXT;
        start.window = m_rules.window;
        start.limits = m_limits;
        start.started = Utc(wall);
        start.samples = m_context.samples;
        m_runs.push_back(std::move(run));
        m_starts.push_back(std::move(start));
    }
    return m_starts;
}

void RunRecording::Begin(std::vector<RunSink*> sinks)
{
    // These sinks replace the constructor's, so every later call reaches only these.
    m_sinks = std::move(sinks);
    for (const results::RunStart& start : m_starts) {
        // Every start goes to every sink, in the order of the units.
        Each([&](RunSink& sink) { sink.Begin(start); });
    }
}

void RunRecording::OnInfo(std::size_t unit, const UnitInfo& info)
{
    // The identity holds the unit id in record form, the firmware code, and the firmware line
    // converted to UTF-8.
    const results::UnitIdentity identity{RecordedUnitId(info), info.firmwareCode,
                                         Utf8(qm462::FirmwareLine(info.firmwareCode))};
    Each([&](RunSink& sink) { sink.Identify(m_runs.at(unit).runId, identity); });
}

void RunRecording::OnFrequencies(std::size_t unit, const Frequencies& freq)
{
    for (std::size_t i = 0; i < kChannelCount; ++i) {
        // As read, whether clean or not: a flawed frequency fails its limit and shows as sent.
        m_runs.at(unit).channels[i].freqKhz = freq.kilohertz[i].value;
    }
}

void RunRecording::OnQuality(std::size_t unit, const UnitSession& session, const QualityReport& report,
                             SteadyTime steady)
{
    // The session alone decides what a report means (a window that holds a
    // value that was not clean has no mean); the record takes its readings.
    const auto& readings = session.Readings();
    // A report without readings is not counted: it produces no sample and uses up no report
    // number.
    if (!readings) {
        return;
    }
    UnitRun& run = m_runs.at(unit);
    // Report numbers start at 1 and count only the reports that were recorded.
    ++run.reports;
    const auto offset = std::chrono::duration_cast<std::chrono::milliseconds>(steady - run.started).count();
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const auto index = static_cast<std::size_t>(channel - 1);
        const ChannelQuality& q = report.channels[index];
        const ChannelReading& reading = (*readings)[index];
        ChannelTrack& track = run.channels[index];

        results::Sample sample;
        sample.runId = run.runId;
        sample.report = run.reports;
        sample.channel = channel;
        sample.offsetMs = offset;
        sample.rssi = reading.rssiSample;
        sample.snr = reading.snrSample;
        sample.multipath = RecordForm(reading.multipath.text);
        sample.valid = RecordForm(reading.valid.text);
        sample.pilot = RecordForm(reading.pilot.text);
        sample.stereo = RecordForm(reading.stereo.text);

        NoteFault(track.faults, "rssi", q.rssiSample.flaw);
        NoteFault(track.faults, "snr", q.snrSample.flaw);
        // The minimum the limits judge is kept only once the report's sample count reaches the
        // rules' window.
        const bool full = report.samples >= m_rules.window;
        // The same steps run for RSSI and for SNR. The last mean is always overwritten, even with
        // nothing, so a run that ends without a current mean shows none, while its minimum and
        // maximum stay.
        for (const auto& [mean, last, low, high, fullLow] :
             {std::tuple{reading.rssiMean, &track.rssiMean, &track.rssiMeanMin, &track.rssiMeanMax, &track.rssiFullMin},
              std::tuple{reading.snrMean, &track.snrMean, &track.snrMeanMin, &track.snrMeanMax, &track.snrFullMin}}) {
            *last = mean;
            if (mean) {
                Widen(*low, *high, *mean);
                if (full) {
                    Lower(*fullLow, *mean);
                }
            }
        }
        if (const auto multipath = CleanNumber(reading.multipath.text)) {
            // Through value_or, the first clean value becomes the worst; after that, only a larger
            // value replaces it.
            track.worstMultipath = std::max(track.worstMultipath.value_or(*multipath), *multipath);
        }
        // The last texts seen, already in record form, are kept for the result at the end.
        track.valid = sample.valid;
        track.pilot = sample.pilot;
        track.stereo = sample.stereo;
        // Each recorded report sends kChannelCount samples to every sink, one per channel.
        Each([&](RunSink& sink) { sink.Add(sample); });
    }
}

void RunRecording::End(std::span<const UnitSession> units, std::chrono::system_clock::time_point wall, bool interrupted)
{
    for (std::size_t u = 0; u < units.size(); ++u) {
        const UnitSession& session = units[u];
        const UnitRun& run = m_runs.at(u);
        // The verdict and the violations come from the session; nothing here judges again.
        const Verdict verdict = session.Judge();
        results::RunEnd end;
        end.runId = run.runId;
        end.ended = Utc(wall);
        end.outcome = StoredOutcome(verdict.outcome);
        end.interrupted = interrupted;
        end.reasons = verdict.reasons;
        const std::vector<ChannelViolation> violations = session.Violations();
        for (int channel = 1; channel <= kChannelCount; ++channel) {
            const ChannelTrack& track = run.channels[static_cast<std::size_t>(channel - 1)];
            const ChannelLimits& limits = m_rules.limits.channels[static_cast<std::size_t>(channel - 1)];
            ChannelResult result;
            result.channel = channel;
            result.freqKhz = track.freqKhz;
            result.rssiMean = track.rssiMean;
            result.rssiMeanMin = track.rssiMeanMin;
            result.rssiMeanMax = track.rssiMeanMax;
            result.snrMean = track.snrMean;
            result.snrMeanMin = track.snrMeanMin;
            result.snrMeanMax = track.snrMeanMax;
            result.worstMultipath = track.worstMultipath;
            result.valid = track.valid;
            result.pilot = track.pilot;
            result.stereo = track.stereo;
            result.faults = track.faults;
            // Only the limits this channel has produce a result, and they come in kAllLimits
            // order.
            for (const Limit limit : kAllLimits) {
                if (!HasLimit(limit, limits)) {
                    continue;
                }
                LimitResult outcome;
                outcome.limit = std::string(LimitName(limit));
                // The first violation of this limit on this channel gives its measured text as
                // shown, and a number only when that text is clean.
                const auto missed = std::find_if(violations.begin(), violations.end(), [&](const ChannelViolation& v) {
                    return v.channel == channel && v.violation.limit == limit;
                });
                if (missed != violations.end()) {
                    outcome.passed = false;
                    outcome.worstText = Utf8(missed->violation.measured);
                    outcome.worst = CleanNumber(missed->violation.measured);
                } else {
                    // Passed so far: the worst value it was held to, where one was seen.
                    switch (limit) {
                    case Limit::MinRssi:
                        outcome.worst = track.rssiFullMin;
                        break;
                    case Limit::MinSnr:
                        outcome.worst = track.snrFullMin;
                        break;
                    case Limit::MaxMultipath:
                        outcome.worst = track.worstMultipath;
                        break;
                    case Limit::Freq:
                        if (track.freqKhz) {
                            // The frequency is tracked in kHz and divided by 1000 to give MHz, as
                            // the freq limit uses; for example, 98100 becomes 98.1.
                            outcome.worst = *track.freqKhz / 1000;
                        }
                        break;
                    case Limit::RequireValid:
                        outcome.worstText = track.valid;
                        break;
                    case Limit::RequirePilot:
                        outcome.worstText = track.pilot;
                        break;
                    case Limit::RequireStereo:
                        outcome.worstText = track.stereo;
                        break;
                    }
                    // A number found for the worst value replaces the text with NumberText of it.
                    // The require limits set only text, so they keep their text.
                    if (outcome.worst) {
                        outcome.worstText = NumberText(*outcome.worst);
                    }
                }
                result.limits.push_back(std::move(outcome));
            }
            end.channels.push_back(std::move(result));
        }
        // Each unit's end goes to the sinks as soon as it is built, so sinks receive the ends in
        // unit order.
        Each([&](RunSink& sink) { sink.End(end); });
    }
}

std::string NewRunId()
{
    // Four 32-bit draws fill the 16 bytes, with the low byte of each word first.
    std::random_device random;
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        const std::uint32_t word = random();
        for (std::size_t j = 0; j < 4; ++j) {
            bytes[i + j] = static_cast<unsigned char>(word >> (8 * j));
        }
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // the RFC's variant
    std::string id;
    char hex[3];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens placed before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of hex digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            id += '-';
        }
        std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
        id += hex;
    }
    return id;
}

nlohmann::json LimitsJson(const Limits& limits)
{
    nlohmann::json json = nlohmann::json::object();
    // Collects one value per channel for a limit. The key is written only when at least one
    // channel has a value, so a limit that no channel sets leaves no key.
    const auto each = [&](const char* name, auto value) {
        nlohmann::json values = nlohmann::json::array();
        bool any = false;
        for (const ChannelLimits& channel : limits.channels) {
            const nlohmann::json one = value(channel);
            any = any || !one.is_null();
            values.push_back(one);
        }
        if (any) {
            json[name] = std::move(values);
        }
    };
    const auto number = [](const std::optional<double>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); };
    // A flag that is off gives null, so "not required" looks the same as an unset limit.
    const auto flag = [](bool on) { return on ? nlohmann::json(true) : nlohmann::json(); };
    each("min-rssi", [&](const ChannelLimits& c) { return number(c.minRssi); });
    each("min-snr", [&](const ChannelLimits& c) { return number(c.minSnr); });
    each("max-multipath", [&](const ChannelLimits& c) { return number(c.maxMultipath); });
    each("require-valid", [&](const ChannelLimits& c) { return flag(c.requireValid); });
    each("require-pilot", [&](const ChannelLimits& c) { return flag(c.requirePilot); });
    each("require-stereo", [&](const ChannelLimits& c) { return flag(c.requireStereo); });
    each("freq", [&](const ChannelLimits& c) { return number(c.freqMhz); });
    // The tolerance is written only for channels that have a frequency; otherwise it is null
    // whatever its value.
    each("freq-tolerance",
         [&](const ChannelLimits& c) { return c.freqMhz ? nlohmann::json(c.freqTolerance) : nlohmann::json(); });
    return json;
}

std::string HostName()
{
#ifdef _WIN32
    if (const char* name = std::getenv("COMPUTERNAME"); name && *name) {
        return name;
    }
#else
    // Zero-filling the buffer and passing one byte less keeps a terminator in place even if
    // gethostname truncates the name.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
        return name;
    }
#endif
    // Used when the name is empty or could not be read.
    return "unknown";
}

}  // namespace qm462::watch
