#pragma once
// The watch's files: the CSV rows, the JSON Lines runs and the HTML report.
// Each is a named file (or standard output), or, given a folder, one file per
// unit's run named by run_file_name.hpp. The app hands every event here once;
// this decides which files it reaches.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "watch/csv_records.hpp"
#include "watch/html_report.hpp"
#include "watch/jsonl_runs.hpp"
#include "watch/output_file.hpp"
#include "watch/run_recording.hpp"
#include "watch/unit_session.hpp"

namespace qm462::watch {

struct OutputPaths {
    std::string csv;  // empty: none; "-": standard output; a folder: a file per run
    std::string jsonl;
    std::string report;
    bool replace = false;  // a named file may replace the file there
};

class FileOutputs : public RunSink {
public:
    explicit FileOutputs(OutputPaths paths) : m_paths(std::move(paths)) {}

    // The named files, and that each folder is one; empty, or what failed,
    // "--csv: cannot write r.csv: Permission denied".
    std::string Open();
    bool WritesStandardOutput() const;
    // A file per unit's run in each folder, in the order of the units; empty,
    // or what failed. Before any record of the runs.
    std::string OpenRuns(std::span<const results::RunStart> starts);

    // The JSON Lines runs; a run's own file is complete with its end.
    void Begin(const results::RunStart& start) override;
    void Identify(const std::string& runId, const results::UnitIdentity& unit) override;
    void Add(const results::Sample& sample) override;
    void End(const results::RunEnd& end) override;

    // The CSV rows of the report the unit's session has just taken.
    void Reported(std::size_t unit, const UnitSession& session, std::chrono::system_clock::time_point when);
    void Flush();
    // The first failure of a record file (CSV, JSON Lines); empty while none.
    std::string RecordError() const;

    // The record files complete; false when one was not written.
    bool CompleteRecords();
    // The report (a named one of every unit, a folder's one per unit's run,
    // each with the exit status of the units it covers); returns the exit
    // status of the whole run.
    int CompleteReports(std::span<const UnitSession> units, ReportRun run, bool recordsWritten);
    // Every failure, one line each, for standard error.
    std::vector<std::string> Errors() const;

private:
    struct Output {
        const char* option;
        std::string path;
        const char* extension;
        OutputFile named;
        std::vector<std::unique_ptr<OutputFile>> runs;  // a folder's, index as the units
        bool folder = false;
    };
    std::vector<const OutputFile*> Files(const Output& output) const;
    OutputFile* RunFile(Output& output, const std::string& runId);

    OutputPaths m_paths;
    Output m_csv{"--csv", m_paths.csv, ".csv", {}, {}};
    Output m_jsonl{"--jsonl", m_paths.jsonl, ".jsonl", {}, {}};
    Output m_report{"--report", m_paths.report, ".html", {}, {}};
    std::vector<std::string> m_runIds;    // index as the units
    std::vector<CsvWriter> m_csvWriters;  // index as the units, or one for the named file
    std::optional<JsonlRuns> m_jsonlRuns;
};

}  // namespace qm462::watch
