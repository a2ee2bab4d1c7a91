#pragma once
// The --jsonl file: each unit's run in the lines qm462-results imports (a
// run line, the unit, its samples, its end), samples kept as the run's
// sample policy says, so an import gives the rows the store would hold.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "watch/output_file.hpp"
#include "watch/run_recording.hpp"

namespace qm462::watch {

class JsonlRuns : public RunSink {
public:
    // The file each run's lines go to: one for every run, or one per run.
    using FileOf = std::function<OutputFile&(const std::string& runId)>;
    explicit JsonlRuns(FileOf fileOf) : m_fileOf(std::move(fileOf)) {}

    void Begin(const results::RunStart& start) override;
    void Identify(const std::string& runId, const results::UnitIdentity& unit) override;
    void Add(const results::Sample& sample) override;
    void End(const results::RunEnd& end) override;

private:
    FileOf m_fileOf;
    std::map<std::string, results::SamplePolicy> m_policy;       // run id -> its samples
    std::map<std::string, std::vector<results::Sample>> m_held;  // "failed": until the verdict
};

}  // namespace qm462::watch
