/*
 * Routes the watch's records to its three outputs. Open runs first: it opens the named files and
 * checks the folders. OpenRuns then opens one file per unit's run in each folder, indexed like the
 * units, and adds the CSV writers. Run events reach JSON Lines through JsonlRuns, whose callback
 * picks the per-run file or the named one, and Reported writes the CSV rows. At the end,
 * CompleteRecords commits CSV and JSON Lines, and CompleteReports writes the HTML and settles the
 * exit status.
 */
#include "watch/file_outputs.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "watch/record.hpp"
#include "watch/run_file_name.hpp"

namespace qm462::watch {

namespace fs = std::filesystem;

std::string FileOutputs::Open()
{
    for (Output* output : {&m_csv, &m_jsonl, &m_report}) {
        if (output->path.empty()) {
            continue;
        }
        // A folder is only checked here; its files open in OpenRuns, once the runs are known.
        if (IsFolderPath(output->path)) {
            std::error_code error;
            const fs::file_status status = fs::status(output->path, error);
            if (!fs::is_directory(status)) {
                return std::string(output->option) + ": cannot write in " + output->path + ": " +
                       (fs::exists(status) ? "it is not a folder" : "no such folder");
            }
            output->folder = true;
        } else if (std::string error = output->named.Open(output->path, m_paths.replace); !error.empty()) {
            return std::string(output->option) + ": " + error;
        }
    }
    // A named CSV file gets one writer here; a CSV folder has no named file open, so its writers
    // come only from OpenRuns and keep the units' index.
    if (m_csv.named.IsOpen()) {
        m_csvWriters.emplace_back(m_csv.named);
    }
    if (m_jsonl.named.IsOpen() || m_jsonl.folder) {
        // The file is chosen on each call, so with a folder each run's lines go to that run's own
        // file, found by run id.
        m_jsonlRuns.emplace([this](const std::string& runId) -> OutputFile& {
            return m_jsonl.folder ? *RunFile(m_jsonl, runId) : m_jsonl.named;
        });
    }
    return {};
}

bool FileOutputs::WritesStandardOutput() const
{
    for (const Output* output : {&m_csv, &m_jsonl, &m_report}) {
        if (output->named.IsStandardOutput()) {
            return true;
        }
    }
    return false;
}

std::string FileOutputs::OpenRuns(std::span<const results::RunStart> starts)
{
    for (const results::RunStart& start : starts) {
        // The run ids are kept in order, so RunFile can map a run id to its position.
        m_runIds.push_back(start.runId);
    }
    for (Output* output : {&m_csv, &m_jsonl, &m_report}) {
        if (!output->folder) {
            continue;
        }
        for (const results::RunStart& start : starts) {
            output->runs.push_back(std::make_unique<OutputFile>());
            // The name comes from RunFileStem(start); the first failure returns at once, leaving
            // the later files unopened.
            if (std::string error = output->runs.back()->OpenNew(output->path, RunFileStem(start), output->extension);
                !error.empty()) {
                return std::string(output->option) + ": " + error;
            }
        }
    }
    for (const auto& file : m_csv.runs) {
        m_csvWriters.emplace_back(*file);
    }
    return {};
}

OutputFile* FileOutputs::RunFile(Output& output, const std::string& runId)
{
    const auto found = std::find(m_runIds.begin(), m_runIds.end(), runId);
    // The run's position in m_runIds indexes the folder's files; for example, the second start's
    // run id maps to runs[1].
    return output.runs.at(static_cast<std::size_t>(found - m_runIds.begin())).get();
}

void FileOutputs::Begin(const results::RunStart& start)
{
    if (m_jsonlRuns) {
        m_jsonlRuns->Begin(start);
    }
}

void FileOutputs::Identify(const std::string& runId, const results::UnitIdentity& unit)
{
    if (m_jsonlRuns) {
        m_jsonlRuns->Identify(runId, unit);
    }
}

void FileOutputs::Add(const results::Sample& sample)
{
    if (m_jsonlRuns) {
        m_jsonlRuns->Add(sample);
    }
}

void FileOutputs::End(const results::RunEnd& end)
{
    if (!m_jsonlRuns) {
        return;
    }
    m_jsonlRuns->End(end);
    if (m_jsonl.folder) {
        // A folder's run file is committed at its own run's end, instead of waiting for
        // CompleteRecords.
        RunFile(m_jsonl, end.runId)->Commit();  // the run is whole
    }
}

void FileOutputs::Reported(std::size_t unit, const UnitSession& session, std::chrono::system_clock::time_point when)
{
    // No row is written without a CSV output, or before the session has readings.
    if (m_csvWriters.empty() || !session.Readings()) {
        return;
    }
    // With a folder, the unit's index picks its own writer; otherwise every row goes to the single
    // named writer.
    CsvWriter& csv = m_csv.folder ? m_csvWriters.at(unit) : m_csvWriters.front();
    // One row per channel, each stamped with the same time.
    for (int channel = 1; channel <= kChannelCount; ++channel) {
        const auto index = static_cast<std::size_t>(channel - 1);
        csv.Write(Record{when, session.Address().text, session.UnitId(), session.FirmwareLine(), channel,
                         session.FreqTexts()[index], (*session.Readings())[index]});
    }
}

std::vector<const OutputFile*> FileOutputs::Files(const Output& output) const
{
    // The named file is listed even for a folder output, so the error scans check it too.
    std::vector<const OutputFile*> files{&output.named};
    for (const auto& file : output.runs) {
        files.push_back(file.get());
    }
    return files;
}

void FileOutputs::Flush()
{
    // Only the record outputs are flushed; the report is written once, at the end.
    for (Output* output : {&m_csv, &m_jsonl}) {
        output->named.Flush();
        for (const auto& file : output->runs) {
            file->Flush();
        }
    }
}

std::string FileOutputs::RecordError() const
{
    for (const Output* output : {&m_csv, &m_jsonl}) {
        for (const OutputFile* file : Files(*output)) {
            if (!file->Error().empty()) {
                return file->Error();
            }
        }
    }
    return {};
}

bool FileOutputs::CompleteRecords()
{
    for (Output* output : {&m_csv, &m_jsonl}) {
        output->named.Commit();
        for (const auto& file : output->runs) {
            file->Commit();
        }
    }
    return RecordError().empty();
}

int FileOutputs::CompleteReports(std::span<const UnitSession> units, ReportRun run, bool recordsWritten)
{
    int status = ExitStatus(units, recordsWritten);
    // The named report covers every unit and shows the run's status; after the commit, the status
    // is worked out again with the report's own failure counted as records not written.
    if (m_report.named.IsOpen()) {
        run.exitStatus = status;
        m_report.named.Write(HtmlReport(units, run));
        m_report.named.Commit();
        status = ExitStatus(units, recordsWritten && m_report.named.Error().empty());
    }
    bool reportsWritten = true;
    for (std::size_t i = 0; i < m_report.runs.size() && i < units.size(); ++i) {
        OutputFile& file = *m_report.runs[i];
        // Each per-unit report shows the exit status of its one unit alone.
        run.exitStatus = ExitStatus(units.subspan(i, 1), recordsWritten);
        file.Write(HtmlReport(units.subspan(i, 1), run));
        file.Commit();
        reportsWritten = reportsWritten && file.Error().empty();
    }
    // If any per-unit report fails, the whole run takes the status of records not written.
    return reportsWritten ? status : ExitStatus(units, false);
}

std::vector<std::string> FileOutputs::Errors() const
{
    std::vector<std::string> errors;
    for (const Output* output : {&m_csv, &m_jsonl, &m_report}) {
        for (const OutputFile* file : Files(*output)) {
            if (!file->Error().empty()) {
                errors.push_back(file->Error());
            }
        }
    }
    return errors;
}

}  // namespace qm462::watch
