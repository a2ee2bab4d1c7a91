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
    if (run.abandoned) {
        return "ABANDONED (last heard " + IsoUtc(*run.lastSeen) + ")";
    }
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
    if (output.json) {
        // An array as dump(2) writes it, one run at a time.
        std::size_t count = 0;
        store.ForEachRun(
            filter,
            [&](const StoredRun& run) {
            std::string text = RunJson(run).dump(2);
            for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
                text.insert(at + 1, "  ");
            }
            output.out << (count++ == 0 ? "[\n  " : ",\n  ") << text;
            },
            Store::WithLimits::No);
        output.out << (count == 0 ? "[]\n" : "\n]\n");
        return kExitOk;
    }
    // Two reads of the runs, one for the columns' widths and one to print,
    // so a table of any length takes the memory of one row.
    const auto cells = [](const StoredRun& run) {
        return std::vector<std::string>{IsoUtc(run.start.started),
                                        run.start.unit ? Visible(run.start.unit->unitId) : "(no answer)",
                                        run.attempt ? std::to_string(*run.attempt) : "",
                                        Visible(run.start.station),
                                        Visible(run.start.operatorName),
                                        OutcomeText(run),
                                        Hash12(run.limitsHash),
                                        run.start.runId};
    };
    const std::vector<std::string> headings = {"STARTED (UTC)", "UNIT ID", "ATTEMPT", "STATION",
                                               "OPERATOR",      "OUTCOME", "LIMITS",  "RUN ID"};
    std::vector<std::size_t> widths;
    Widen(widths, headings);
    store.ForEachRun(
        filter, [&](const StoredRun& run) { Widen(widths, cells(run)); }, Store::WithLimits::No);
    output.out << AlignedLine(headings, widths);
    std::size_t count = 0;
    store.ForEachRun(
        filter,
        [&](const StoredRun& run) {
        output.out << AlignedLine(cells(run), widths);
        ++count;
        },
        Store::WithLimits::No);
    output.out << count << " run(s)\n";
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
