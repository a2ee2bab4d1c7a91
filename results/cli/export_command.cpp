// export: runs, samples or channels as CSV, written row by row as the store
// hands them over, so the memory it takes does not grow with the store.

#include <array>
#include <stdexcept>

#include "results/cli/commands.hpp"
#include "results/cli/output.hpp"
#include "results/report_json.hpp"

namespace qm462::results::cli {
namespace {

// Joins with "; "; an empty list gives an empty cell.
std::string Reasons(const std::vector<std::string>& reasons)
{
    std::string text;
    for (const std::string& reason : reasons) {
        text += (text.empty() ? "" : "; ") + reason;
    }
    return text;
}

std::string Optional(const std::optional<std::string>& text) { return text ? CsvText(*text) : ""; }
// Booleans become "1" or "0" in the CSV.
std::string Flag(bool on) { return on ? "1" : "0"; }

// Unlike OutcomeText, the end record is checked first, and a run still going gives an empty cell.
std::string OutcomeCell(const StoredRun& run)
{
    if (run.end) {
        return std::string(OutcomeName(run.end->outcome));
    }
    return run.abandoned ? "ABANDONED" : "";
}

std::string TimeCell(const std::optional<UtcTime>& time) { return time ? IsoUtc(*time) : ""; }

// The cells follow the order of the runs headings in Export, and optional fields absent from the
// run become empty cells.
std::string RunRow(const StoredRun& run)
{
    const RunStart& s = run.start;
    return CsvRow({s.runId, s.unit ? CsvText(s.unit->unitId) : "", run.attempt ? std::to_string(*run.attempt) : "",
                   IsoUtc(s.started), TimeCell(run.end ? std::optional(run.end->ended) : std::nullopt),
                   CsvText(s.station), CsvText(s.operatorName), CsvText(s.unitAddress),
                   s.unit ? CsvText(s.unit->firmwareLine) : "", CsvText(s.softwareVersion), std::to_string(s.window),
                   run.limitsHash, std::string(SamplePolicyName(s.samples)), OutcomeCell(run),
                   run.end ? Flag(run.end->interrupted) : "", CsvText(run.end ? Reasons(run.end->reasons) : ""),
                   TimeCell(run.lastSeen)});
}

// The limit kinds a channel is judged by, each with its columns: the limit
// (from the run's limit set), the outcome and the worst value.
struct LimitKind {
    const char* name;    // in limit sets and limit results
    const char* column;  // the columns' prefix
};
// This order sets the column order in both ChannelHeadings and ChannelRowText, so both stay
// aligned.
constexpr std::array kLimitKinds = {
    LimitKind{"min-rssi", "min_rssi"},
    LimitKind{"min-snr", "min_snr"},
    LimitKind{"max-multipath", "max_multipath"},
    LimitKind{"require-valid", "require_valid"},
    LimitKind{"require-pilot", "require_pilot"},
    LimitKind{"require-stereo", "require_stereo"},
    LimitKind{"freq", "freq"},
};

// 21 fixed columns, then the limit, outcome and worst columns for each of the 7 kinds, plus
// freq_tolerance after freq_limit: 21 + 21 + 1 = 43 columns.
std::vector<std::string> ChannelHeadings()
{
    std::vector<std::string> headings = {
        "run_id",       "unit_id",      "started",         "ended",     "station",       "limits_hash",   "outcome",
        "interrupted",  "channel",      "freq_khz",        "rssi_mean", "rssi_mean_min", "rssi_mean_max", "snr_mean",
        "snr_mean_min", "snr_mean_max", "worst_multipath", "valid",     "pilot",         "stereo",        "faults"};
    for (const LimitKind& kind : kLimitKinds) {
        headings.push_back(std::string(kind.column) + "_limit");
        if (std::string_view(kind.name) == "freq") {
            headings.emplace_back("freq_tolerance");
        }
        headings.push_back(std::string(kind.column) + "_outcome");
        headings.push_back(std::string(kind.column) + "_worst");
    }
    return headings;
}

// One channel's value of a limit set's entry: one for all channels
// ("min-rssi": -60) or one each ("min-rssi": [-60, null, ...]).
std::string LimitCell(const nlohmann::json& limits, const char* name, int channel)
{
    const auto found = limits.find(name);
    if (found == limits.end() ||
        (found->is_array() && (channel < 1 || static_cast<std::size_t>(channel) > found->size()))) {
        return "";
    }
    const nlohmann::json& value = found->is_array() ? (*found)[static_cast<std::size_t>(channel - 1)] : *found;
    if (value.is_boolean()) {
        return Flag(value.get<bool>());
    }
    return value.is_number() ? Number(value.get<double>()) : "";
}

// The first eight cells describe the run. Then come 13 channel cells and, for each kind, its
// limit, outcome and worst cells, matching ChannelHeadings.
std::string ChannelRowText(const ChannelRow& row)
{
    const StoredRun& run = row.run;
    std::vector<std::string> cells = {run.start.runId,
                                      run.start.unit ? CsvText(run.start.unit->unitId) : "",
                                      IsoUtc(run.start.started),
                                      TimeCell(run.end ? std::optional(run.end->ended) : std::nullopt),
                                      CsvText(run.start.station),
                                      run.limitsHash,
                                      OutcomeCell(run),
                                      run.end ? Flag(run.end->interrupted) : ""};
    if (!row.channel) {
        // A row without a channel is padded with empty cells to the full heading count, so every
        // CSV row has 43 cells.
        cells.resize(ChannelHeadings().size());
        return CsvRow(cells);
    }
    const ChannelResult& c = *row.channel;
    for (std::string cell : {std::to_string(c.channel), Number(c.freqKhz), Number(c.rssiMean), Number(c.rssiMeanMin),
                             Number(c.rssiMeanMax), Number(c.snrMean), Number(c.snrMeanMin), Number(c.snrMeanMax),
                             Number(c.worstMultipath), CsvText(c.valid), CsvText(c.pilot), CsvText(c.stereo),
                             CsvText(Reasons(c.faults))}) {
        cells.push_back(std::move(cell));
    }
    for (const LimitKind& kind : kLimitKinds) {
        // The limit set is dereferenced for every row that has a channel.
        cells.push_back(LimitCell(*row.limits, kind.name, c.channel));
        if (std::string_view(kind.name) == "freq") {
            cells.push_back(LimitCell(*row.limits, "freq-tolerance", c.channel));
        }
        const LimitResult* result = nullptr;
        // Without a break, the last result with this kind's name is the one used.
        for (const LimitResult& limit : c.limits) {
            if (limit.limit == kind.name) {
                result = &limit;
            }
        }
        cells.push_back(result ? (result->passed ? "PASS" : "FAIL") : "");
        // The numeric worst value is used when present, and worstText otherwise; a kind with no
        // result leaves both cells empty.
        cells.push_back(!result ? "" : result->worst ? Number(result->worst) : CsvText(result->worstText));
    }
    return CsvRow(cells);
}

}  // namespace

// Writes the heading row, then streams rows from the store, then commits. Any OutputError on the
// way returns kExitNotWritten and prints no count.
int Export(Store& store, const RunFilter& filter, ExportRows rows, const std::string& csv, const Output& output)
{
    std::size_t count = 0;
    bool toStandardOutput = false;
    try {
        ExportFile file(csv);
        // Recorded before any row is written, because it decides where the count is printed after
        // the try block.
        toStandardOutput = file.IsStandardOutput();
        switch (rows) {
        case ExportRows::Runs:
            file.Write(CsvRow({"run_id", "unit_id", "attempt", "started", "ended", "station", "operator",
                               "unit_address", "firmware", "software_version", "window", "limits_hash", "samples",
                               "outcome", "interrupted", "reasons", "last_seen"}));
            store.ForEachRun(
                filter,
                [&](const StoredRun& run) {
                file.Write(RunRow(run));
                ++count;
                },
                Store::WithLimits::No);
            break;
        case ExportRows::Samples:
            file.Write(CsvRow({"run_id", "unit_id", "report", "channel", "offset_ms", "rssi", "snr", "multipath",
                               "valid", "pilot", "stereo"}));
            store.ForEachSampleOfUnit(filter, [&](const Sample& s, const std::string& unitId) {
                file.Write(CsvRow({s.runId, CsvText(unitId), std::to_string(s.report), std::to_string(s.channel),
                                   std::to_string(s.offsetMs), Number(s.rssi), Number(s.snr), CsvText(s.multipath),
                                   CsvText(s.valid), CsvText(s.pilot), CsvText(s.stereo)}));
                ++count;
            });
            break;
        case ExportRows::Channels:
            file.Write(CsvRow(ChannelHeadings()));
            store.ForEachChannel(filter, [&](const ChannelRow& row) {
                file.Write(ChannelRowText(row));
                ++count;
            });
            break;
        }
        // Runs only after every row is written, so any failure before it skips the commit.
        file.Commit();
    } catch (const OutputError& error) {
        output.err << "qm462-results: " << error.what() << '\n';
        return kExitNotWritten;
    }
    // On standard output the CSV is the output; the count goes with the messages.
    std::ostream& told = toStandardOutput ? output.err : output.out;
    // The word after the count matches the kind of row exported.
    const char* what = rows == ExportRows::Samples    ? " sample(s)"
                       : rows == ExportRows::Channels ? " row(s)"
                                                      : " run(s)";
    if (output.json) {
        // The JSON object names the target as given, "-" included, together with the row count.
        told << Json{{"file", csv}, {"rows", count}}.dump(2) << '\n';
    } else {
        told << "wrote " << count << what << " to " << (csv == "-" ? "standard output" : csv) << '\n';
    }
    return kExitOk;
}

}  // namespace qm462::results::cli
