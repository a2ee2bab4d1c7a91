/*
 * Writes each unit's run as import lines to the file that m_fileOf gives for its run id. Begin
 * stores the run's sample policy. Add then writes a sample at once, holds it until End, or drops
 * it. End writes the held samples only when the outcome is not Pass, then writes the end line.
 */
#include "watch/jsonl_runs.hpp"

#include "results/run_lines.hpp"

namespace qm462::watch {

void JsonlRuns::Begin(const results::RunStart& start)
{
    m_policy[start.runId] = start.samples;
    m_fileOf(start.runId).Write(results::FormatLine(start));
}

void JsonlRuns::Identify(const std::string& runId, const results::UnitIdentity& unit)
{
    m_fileOf(runId).Write(results::FormatLine(runId, unit));
}

void JsonlRuns::Add(const results::Sample& sample)
{
    // at throws for a run id that Begin has not recorded, so Begin must come first for every run.
    switch (m_policy.at(sample.runId)) {
    case results::SamplePolicy::All:
        m_fileOf(sample.runId).Write(results::FormatLine(sample));
        break;
    case results::SamplePolicy::Failed:
        m_held[sample.runId].push_back(sample);
        break;
    case results::SamplePolicy::None:
        break;
    }
}

void JsonlRuns::End(const results::RunEnd& end)
{
    const auto held = m_held.find(end.runId);
    if (held != m_held.end()) {
        if (end.outcome != results::Outcome::Pass) {
            for (const results::Sample& sample : held->second) {
                m_fileOf(end.runId).Write(results::FormatLine(sample));
            }
        }
        m_held.erase(held);
    }
    m_fileOf(end.runId).Write(results::FormatLine(end));
}

}  // namespace qm462::watch
