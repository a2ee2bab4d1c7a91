#pragma once
// Each unit's run as the results store keeps it: a run id made when the run
// starts, the unit once it answers, every quality report taken into the
// windows, the verdict at the end. The records go to sinks: the JSON Lines
// file and, in native builds, the store.

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "results/live_unit.hpp"
#include "results/run_record.hpp"
#include "watch/limits.hpp"
#include "watch/unit_session.hpp"
#include "watch/record_form.hpp"

namespace qm462::watch {

// What a sink could not write, at the end.
struct SinkEnd {
    bool allStored = true;
    std::vector<std::string> messages;  // for standard error, one line each
};

// Where records of runs go. Calls come from the main loop and never wait.
class RunSink {
public:
    virtual ~RunSink() = default;
    virtual void Begin(const results::RunStart& start) = 0;
    virtual void Identify(const std::string& runId, const results::UnitIdentity& unit) = 0;
    virtual void Add(const results::Sample& sample) = 0;
    virtual void End(const results::RunEnd& end) = 0;
    // A unit's row for the board: not history, so only the store takes it.
    virtual void Live(const results::LiveUnit&) {}
    // After the last run ended; once.
    virtual SinkEnd Finish() { return {}; }
};

// What every run of one invocation shares.
struct RunContext {
    std::string station;
    std::string operatorName;
    results::SamplePolicy samples = results::SamplePolicy::All;
};

class RunRecording {
public:
    RunRecording(RunContext context, const TestRules& rules, std::vector<RunSink*> sinks);

    // Every unit's run begins.
    void Start(std::span<const UnitSession> units, std::chrono::system_clock::time_point wall, SteadyTime steady);
    // Start in two steps, so that the runs' files are made before any sink
    // hears of the runs: their starts, in the order of the units, then the
    // runs begin in `sinks` (in place of the constructor's).
    const std::vector<results::RunStart>& Prepare(std::span<const UnitSession> units,
                                                  std::chrono::system_clock::time_point wall, SteadyTime steady);
    void Begin(std::vector<RunSink*> sinks);
    void OnInfo(std::size_t unit, const UnitInfo& info);
    void OnFrequencies(std::size_t unit, const Frequencies& freq);
    // After the session took the report: its readings are what is recorded.
    void OnQuality(std::size_t unit, const UnitSession& session, const QualityReport& report, SteadyTime steady);
    // Every unit's verdict, once, when the units are judged.
    void End(std::span<const UnitSession> units, std::chrono::system_clock::time_point wall, bool interrupted);

    const std::string& RunId(std::size_t unit) const { return m_runs.at(unit).runId; }

private:
    // What a channel's reports showed, for its result at the end.
    struct ChannelTrack {
        std::optional<double> freqKhz;
        std::optional<double> rssiMean, rssiMeanMin, rssiMeanMax;
        std::optional<double> snrMean, snrMeanMin, snrMeanMax;
        std::optional<double> rssiFullMin, snrFullMin;  // with full windows: what the limits judge
        std::optional<double> worstMultipath;
        std::string valid, pilot, stereo;
        std::vector<std::string> faults;
    };
    struct UnitRun {
        std::string runId;
        SteadyTime started;
        int reports = 0;
        std::array<ChannelTrack, kChannelCount> channels;
    };

    template <typename Call>
    void Each(const Call& call) const
    {
        for (RunSink* sink : m_sinks) {
            call(*sink);
        }
    }

    RunContext m_context;
    TestRules m_rules;
    nlohmann::json m_limits;
    std::vector<RunSink*> m_sinks;
    std::vector<UnitRun> m_runs;
    std::vector<results::RunStart> m_starts;
};

// A version 4 UUID from std::random_device: "0f8e...-4...-[89ab]...".
std::string NewRunId();
// The limits as JSON, keyed by limit name, one value per channel (null where
// the channel has none).
nlohmann::json LimitsJson(const Limits& limits);
// The station's default name: the host name, or "unknown".
std::string HostName();

results::Outcome StoredOutcome(Outcome outcome);

}  // namespace qm462::watch
