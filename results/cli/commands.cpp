#include "results/cli/commands.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>

#include "results/cli/output.hpp"
#include "results/report_json.hpp"
#include "results/run_lines.hpp"
#include "results/schema.hpp"

namespace qm462::results::cli {
namespace {

std::string Hash12(const std::string& hash) { return hash.substr(0, 12); }

std::string Reasons(const std::vector<std::string>& reasons)
{
    std::string text;
    for (const std::string& reason : reasons) {
        text += (text.empty() ? "" : "; ") + reason;
    }
    return text;
}

std::string OutcomeText(const StoredRun& run)
{
    if (!run.end) {
        return "(running)";
    }
    return std::string(OutcomeName(run.end->outcome)) + (run.end->interrupted ? " (interrupted)" : "");
}

void PrintJson(const Output& output, const Json& json) { output.out << json.dump(2) << '\n'; }

}  // namespace

int History(Store& store, const std::string& unitId, const Output& output)
{
    RunFilter filter;
    filter.unitId = unitId;
    const auto runs = store.Runs(filter);
    Json all = Json::array();
    Table table({"STARTED (UTC)", "ATTEMPT", "STATION", "OPERATOR", "OUTCOME", "REASONS", "LIMITS MISSED (WORST)"});
    for (const StoredRun& run : runs) {
        std::string missedText;
        const auto channels = store.ChannelResults(run.start.runId);
        for (const ChannelResult& channel : channels) {
            for (const LimitResult& limit : channel.limits) {
                if (limit.passed) {
                    continue;
                }
                missedText += (missedText.empty() ? "" : ", ") + std::string("ch") + std::to_string(channel.channel) +
                              " " + limit.limit + " " + limit.worstText;
            }
        }
        Json json = RunJson(run);
        json["missed"] = MissedLimitsJson(channels);
        all.push_back(std::move(json));
        table.Add({IsoUtc(run.start.started), run.attempt ? std::to_string(*run.attempt) : "",
                   Visible(run.start.station), Visible(run.start.operatorName), OutcomeText(run),
                   Visible(run.end ? Reasons(run.end->reasons) : ""), Visible(missedText)});
    }
    if (output.json) {
        PrintJson(output, all);
    } else if (runs.empty()) {
        output.out << "no runs of unit " << Visible(unitId) << '\n';
    } else {
        output.out << "unit " << Visible(unitId) << ": " << runs.size() << " run(s)\n";
        table.Print(output.out);
    }
    return kExitOk;
}

int Runs(Store& store, const RunFilter& filter, const Output& output)
{
    const auto runs = store.Runs(filter);
    if (output.json) {
        Json all = Json::array();
        for (const StoredRun& run : runs) {
            all.push_back(RunJson(run));
        }
        PrintJson(output, all);
        return kExitOk;
    }
    Table table({"STARTED (UTC)", "UNIT ID", "ATTEMPT", "STATION", "OPERATOR", "OUTCOME", "LIMITS", "RUN ID"});
    for (const StoredRun& run : runs) {
        table.Add({IsoUtc(run.start.started), run.start.unit ? Visible(run.start.unit->unitId) : "(no answer)",
                   run.attempt ? std::to_string(*run.attempt) : "", Visible(run.start.station),
                   Visible(run.start.operatorName), OutcomeText(run), Hash12(run.limitsHash), run.start.runId});
    }
    table.Print(output.out);
    output.out << runs.size() << " run(s)\n";
    return kExitOk;
}

int Export(Store& store, const RunFilter& filter, bool samples, const std::filesystem::path& csv, const Output& output)
{
    // Written beside the target and renamed when complete: a failure leaves the old file.
    std::filesystem::path partial = csv;
    partial += ".partial";
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    if (!file) {
        output.err << "qm462-results: cannot write " << csv.string() << ": " << std::strerror(errno) << '\n';
        return kExitNotWritten;
    }
    std::size_t rows = 0;
    const auto runs = store.Runs(filter);
    if (!samples) {
        file << CsvRow({"run_id", "unit_id", "attempt", "started", "ended", "station", "operator", "unit_address",
                        "firmware", "software_version", "window", "limits_hash", "samples", "outcome", "interrupted",
                        "reasons"});
        for (const StoredRun& run : runs) {
            const Json json = RunJson(run);
            std::vector<std::string> cells;
            for (const auto& [key, value] : json.items()) {
                if (value.is_string()) {
                    cells.push_back(CsvText(value.get<std::string>()));
                } else if (key == "reasons") {
                    cells.push_back(CsvText(Reasons(run.end ? run.end->reasons : std::vector<std::string>{})));
                } else {
                    cells.push_back(value.is_null() ? "" : value.dump());
                }
            }
            file << CsvRow(cells);
            ++rows;
        }
    } else {
        std::map<std::string, std::string> unitIds;
        for (const StoredRun& run : runs) {
            unitIds[run.start.runId] = run.start.unit ? run.start.unit->unitId : "";
        }
        file << CsvRow({"run_id", "unit_id", "report", "channel", "offset_ms", "rssi", "snr", "multipath", "valid",
                        "pilot", "stereo"});
        store.ForEachSample(filter, [&](const Sample& s) {
            file << CsvRow({s.runId, CsvText(unitIds[s.runId]), std::to_string(s.report), std::to_string(s.channel),
                            std::to_string(s.offsetMs), Number(s.rssi), Number(s.snr), CsvText(s.multipath),
                            CsvText(s.valid), CsvText(s.pilot), CsvText(s.stereo)});
            ++rows;
        });
    }
    file.flush();
    if (!file) {
        const int error = errno;
        std::filesystem::remove(partial);
        output.err << "qm462-results: cannot write " << csv.string() << ": " << std::strerror(error) << '\n';
        return kExitNotWritten;
    }
    file.close();
    std::error_code renamed;
    std::filesystem::rename(partial, csv, renamed);
    if (renamed) {
        output.err << "qm462-results: cannot write " << csv.string() << ": " << renamed.message() << '\n';
        return kExitNotWritten;
    }
    if (output.json) {
        PrintJson(output, Json{{"file", csv.string()}, {"rows", rows}});
    } else {
        output.out << "wrote " << rows << (samples ? " sample(s)" : " run(s)") << " to " << csv.string() << '\n';
    }
    return kExitOk;
}

int Import(Store& store, const std::vector<std::filesystem::path>& files, const Output& output)
{
    int status = kExitOk;
    Json summary = Json::array();
    for (const std::filesystem::path& path : files) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            output.err << "qm462-results: cannot read " << path.string() << ": " << std::strerror(errno) << '\n';
            status = kExitIncomplete;
            continue;
        }
        ParsedLines parsed = ParseLines(in);
        for (const LineError& error : parsed.errors) {
            output.err << path.string() << ":" << error.line << ": " << error.message << " (line skipped)\n";
            status = kExitIncomplete;
        }
        // Run by run, so one run that cannot be stored does not keep the others out.
        std::map<std::string, RunBatch> runs;
        for (RunStart& start : parsed.batch.starts) {
            runs[start.runId].starts.push_back(std::move(start));
        }
        for (auto& unit : parsed.batch.units) {
            runs[unit.first].units.push_back(std::move(unit));
        }
        for (Sample& sample : parsed.batch.samples) {
            runs[sample.runId].samples.push_back(std::move(sample));
        }
        for (RunEnd& end : parsed.batch.ends) {
            runs[end.runId].ends.push_back(std::move(end));
        }
        WriteCounts added;
        for (const auto& [runId, batch] : runs) {
            try {
                const WriteCounts counts = store.Write(batch);
                added.runs += counts.runs;
                added.units += counts.units;
                added.samples += counts.samples;
                added.ends += counts.ends;
            } catch (const MissingRunError&) {
                output.err << path.string() << ": run " << runId
                           << ": no run line, in this file or the store (skipped)\n";
                status = kExitIncomplete;
            }
        }
        if (output.json) {
            summary.push_back({{"file", path.string()},
                               {"runs", runs.size()},
                               {"lines_skipped", parsed.errors.size()},
                               {"added", {{"runs", added.runs}, {"samples", added.samples}, {"ends", added.ends}}}});
        } else {
            output.out << path.string() << ": " << runs.size() << " run(s); added " << added.runs << " run(s), "
                       << added.samples << " sample(s), " << added.ends << " outcome(s)";
            if (!parsed.errors.empty()) {
                output.out << "; " << parsed.errors.size() << " line(s) skipped";
            }
            output.out << '\n';
        }
    }
    if (output.json) {
        PrintJson(output, summary);
    }
    return status;
}

int Migrate(Store& store, const std::string& shown, const Output& output)
{
    const int before = store.VersionFound();
    const int now = store.SchemaVersion();
    if (output.json) {
        PrintJson(output, Json{{"store", shown}, {"schema_version_before", before}, {"schema_version", now}});
    } else if (before == now) {
        output.out << shown << ": schema version " << now << ", up to date\n";
    } else {
        output.out << shown << ": schema version " << before << " -> " << now << '\n';
    }
    return kExitOk;
}

}  // namespace qm462::results::cli
