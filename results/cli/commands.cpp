/*
 * Provides the history, runs, import and migrate commands, each reading from or writing to one
 * open Store. History and runs read runs back and write them as tables or JSON. Runs streams the
 * store so that memory does not grow with the number of runs. Import first reads every file and
 * groups all lines by run id across files, then writes whole runs in transactions of up to 64 runs
 * and 8192 records that share a home file. After a store error, import retries each run alone, and
 * it stops early once the store no longer answers. Per-file summaries then report what each file
 * added, skipped or had refused.
 */
#include "results/cli/commands.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "results/cli/output.hpp"
#include "results/report_json.hpp"
#include "results/run_lines.hpp"
#include "results/schema.hpp"

namespace qm462::results::cli {
namespace {

// Returns the first 12 characters of the hash; a shorter hash is returned whole, and an empty hash
// gives "".
std::string Hash12(const std::string& hash) { return hash.substr(0, 12); }

// Joins the reasons with "; ", and an empty list gives "".
std::string Reasons(const std::vector<std::string>& reasons)
{
    std::string text;
    for (const std::string& reason : reasons) {
        text += (text.empty() ? "" : "; ") + reason;
    }
    return text;
}

// The abandoned case is checked first and dereferences lastSeen, so an abandoned run must carry a
// last-seen time. A run with no end record reads "(running)".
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

// Builds both the JSON array and the table for every run of the unit, whatever the output mode,
// and then prints one of them. Each run costs one extra ChannelResults query to list its failed
// limits. No runs still returns kExitOk.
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
                // Produces entries such as "ch2 min-rssi -71.5", joined with ", " across channels
                // and limits.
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
    // Each run's dump(2) is indented two more spaces by inserting them after every newline, so the
    // streamed text matches dump(2) of the whole array. The count picks between the opening
    // bracket and the comma separator.
    if (output.json) {
        // An array as dump(2) writes it, one run at a time.
        std::size_t count = 0;
        store.ForEachRun(
            filter,
            [&](const StoredRun& run) {
            std::string text = RunJson(run).dump(2);
            // The next search starts at the inserted spaces, which contain no newline, so each
            // original newline is indented exactly once.
            for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
                text.insert(at + 1, "  ");
            }
            output.out << (count++ == 0 ? "[\n  " : ",\n  ") << text;
            },
            Store::WithLimits::No);
        // When nothing was streamed, the bracket was never opened, so "[]" is written whole.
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
    // Seeding with the headings makes each column at least as wide as its heading.
    Widen(widths, headings);
    store.ForEachRun(
        filter, [&](const StoredRun& run) { Widen(widths, cells(run)); }, Store::WithLimits::No);
    output.out << AlignedLine(headings, widths);
    std::size_t count = 0;
    // Prints with the widths from the first pass; the printed count comes from this second pass.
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

namespace {

// Where a line came from: the file's place in the command line, its line number.
struct Origin {
    // Index into Import's files list, which is also the index of that file's FileSummary.
    std::size_t file = 0;
    std::size_t line = 0;
};

// Every line of one run, from all files of one import.
struct RunLines {
    std::string runId;
    RunBatch batch;
    // Each list runs parallel to the same-named list in batch: entry i holds the origin of record
    // i.
    std::vector<Origin> starts, units, samples, ends;
    std::optional<LineError> malformed;  // the first line of the run that could not be read
    Origin malformedAt;
    // Where the run id was first met; it is also the fallback origin for messages.
    Origin first;

    // The file that counts what the run added: the one with its run line.
    std::size_t Home() const { return starts.empty() ? first.file : starts.front().file; }
};

// Runs written in one transaction: up to 64 of them, all counted in one file.
struct Pending {
    // Upper bounds for a transaction: kRuns on runs and kRecords on the combined batch.Size().
    static constexpr std::size_t kRuns = 64;
    static constexpr std::size_t kRecords = 8192;

    // Points into Grouping's vector, which stops growing once every file is read, before any
    // Pending exists.
    std::vector<RunLines*> runs;
    RunBatch batch;
    std::vector<Origin> starts, units, samples, ends;

    // An empty Pending takes any run, even one larger than kRecords alone. Otherwise the run must
    // share the first run's home file, and both caps must still hold.
    bool Takes(const RunLines& run) const
    {
        return runs.empty() || (runs.size() < kRuns && runs.front()->Home() == run.Home() &&
                                batch.Size() + run.batch.Size() <= kRecords);
    }
    // Appends records and origins in the same order, so the combined lists stay parallel; OriginOf
    // depends on this.
    void Add(RunLines& run)
    {
        const auto append = [](auto& to, const auto& from) { to.insert(to.end(), from.begin(), from.end()); };
        runs.push_back(&run);
        append(batch.starts, run.batch.starts);
        append(batch.units, run.batch.units);
        append(batch.samples, run.batch.samples);
        append(batch.ends, run.batch.ends);
        append(starts, run.starts);
        append(units, run.units);
        append(samples, run.samples);
        append(ends, run.ends);
    }
    // Reads record.index as a position in the combined list of that kind. An index outside that
    // list falls back to the run's first origin.
    Origin OriginOf(const RecordRef& record, const RunLines& run) const
    {
        const std::vector<Origin>* list = &starts;
        switch (record.kind) {
        case RecordKind::Start:
            break;
        case RecordKind::Unit:
            list = &units;
            break;
        case RecordKind::Sample:
            list = &samples;
            break;
        case RecordKind::End:
            list = &ends;
            break;
        }
        return record.index < list->size() ? (*list)[record.index] : run.first;
    }
    // Linear search over at most kRuns runs. It returns nullptr for an id not in this transaction,
    // and such a refusal is not reported.
    RunLines* Run(const std::string& runId) const
    {
        for (RunLines* run : runs) {
            if (run->runId == runId) {
                return run;
            }
        }
        return nullptr;
    }
};

// Thrown out of the write step to stop the whole import at once. It is caught only in Import's
// loop.
class StoreGone : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Whether the store still answers after a statement failed.
bool Answers(Store& store)
{
    try {
        // Any exception from this trivial query counts as the store being gone.
        store.Db().Query("SELECT 1");
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

struct FileSummary {
    std::string error;  // the file could not be read
    // Ids of runs that have any line in this file, including malformed ones; its size is the
    // file's run count.
    std::set<std::string> runs;
    std::size_t linesSkipped = 0;
    // Credited only to each run's home file, so runs spread over several files are counted once.
    WriteCounts added;
    // Runs the store reported as conflicting are kept apart from runs refused outright.
    Json conflicts = Json::array();
    Json refused = Json::array();
};

class Grouping {
public:
    // Looks up the id, or adds a new run at the end of m_runs and records its first origin. The
    // returned reference becomes invalid once a later call adds a run.
    RunLines& Of(const std::string& runId, Origin origin)
    {
        const auto [found, made] = m_index.try_emplace(runId, m_runs.size());
        if (made) {
            m_runs.push_back({});
            m_runs.back().runId = runId;
            m_runs.back().first = origin;
        }
        return m_runs[found->second];
    }

    // records and lines are parallel, and lines[i] is the line number of records[i]. Records are
    // moved out, so the parsed vectors are left holding moved-from entries. listOf picks the
    // same-named list from either RunLines or RunBatch.
    template <typename T>
    void Add(std::size_t file, std::vector<T>& records, const std::vector<std::size_t>& lines, const auto& idOf,
             const auto& listOf, std::set<std::string>& runsOfFile)
    {
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Origin origin{file, lines[i]};
            RunLines& run = Of(idOf(records[i]), origin);
            runsOfFile.insert(run.runId);
            listOf(run.batch).push_back(std::move(records[i]));
            listOf(run).push_back(origin);
        }
    }

    std::vector<RunLines>& Runs() { return m_runs; }

private:
    std::vector<RunLines> m_runs;  // in the order first seen
    // Maps a run id to its position in m_runs.
    std::map<std::string, std::size_t> m_index;
};

}  // namespace

int Import(Store& store, const std::vector<std::filesystem::path>& files, const Output& output)
{
    int status = kExitOk;
    std::vector<FileSummary> summaries(files.size());
    Grouping grouping;
    // Every file first: a run's lines may come in any order and in any of them.
    for (std::size_t f = 0; f < files.size(); ++f) {
        const std::filesystem::path& path = files[f];
        std::ifstream in(path, std::ios::binary);
        // An unreadable file is skipped with its errno text. In text mode, nothing more is printed
        // for it later.
        if (!in) {
            summaries[f].error = std::strerror(errno);
            output.err << "qm462-results: cannot read " << path.string() << ": " << summaries[f].error << '\n';
            status = kExitIncomplete;
            continue;
        }
        ParsedLines parsed = ParseLines(in);
        FileSummary& summary = summaries[f];
        // Every parse error counts as a skipped line, whether or not it names a run.
        summary.linesSkipped = parsed.errors.size();
        for (LineError& error : parsed.errors) {
            status = kExitIncomplete;
            // An error with a run id marks the whole run as malformed, and only the first such
            // error is kept.
            if (error.runId.empty()) {
                output.err << path.string() << ":" << error.line << ": " << error.message << " (line skipped)\n";
                continue;
            }
            summary.runs.insert(error.runId);
            RunLines& run = grouping.Of(error.runId, {f, error.line});
            if (!run.malformed) {
                run.malformedAt = {f, error.line};
                run.malformed = std::move(error);
            }
        }
        const auto id = [](const auto& record) { return record.runId; };
        // A unit record is a pair whose first member is the run id.
        const auto unitId = [](const auto& unit) { return unit.first; };
        std::set<std::string>& runs = summary.runs;
        grouping.Add(
            f, parsed.batch.starts, parsed.lines.starts, id, [](auto& r) -> auto& { return r.starts; }, runs);
        grouping.Add(
            f, parsed.batch.units, parsed.lines.units, unitId, [](auto& r) -> auto& { return r.units; }, runs);
        grouping.Add(
            f, parsed.batch.samples, parsed.lines.samples, id, [](auto& r) -> auto& { return r.samples; }, runs);
        grouping.Add(
            f, parsed.batch.ends, parsed.lines.ends, id, [](auto& r) -> auto& { return r.ends; }, runs);
    }

    // A run is taken whole or not at all, and one that cannot be taken
    // keeps no other out.
    const auto refuse = [&](const RunLines& run, Origin at, const std::string& why, bool conflict) {
        // A conflict is reported without "(run not imported)". Both kinds are filed under the file
        // of the given origin, not the run's home file.
        status = kExitIncomplete;
        output.err << files[at.file].string() << ":" << at.line << ": run " << run.runId << ": " << why
                   << (conflict ? "" : " (run not imported)") << '\n';
        (conflict ? summaries[at.file].conflicts : summaries[at.file].refused)
            .push_back({{"line", at.line}, {"run_id", run.runId}, {"message", why}});
    };
    // A store error leaves the runs of that transaction out: each is then
    // tried alone, so the error is named with the run it belongs to.
    std::size_t handled = 0;  // runs written or refused
    // Kept as a std::function so that it can call itself for the one-run retries.
    std::function<void(const Pending&)> write = [&](const Pending& pending) {
        try {
            const WriteResult result = store.Write(pending.batch, Refusals::Report);
            for (const RefusedRun& refused : result.refused) {
                const RunLines* run = pending.Run(refused.runId);
                if (run) {
                    refuse(
                        *run, pending.OriginOf(refused.record, *run),
                        refused.reason == Refusal::NoRunLine ? "no run line, in these files or the store" : refused.why,
                        refused.reason == Refusal::Conflict);
                }
            }
            // All runs in a Pending share one home file, so the first run's home receives every
            // count.
            WriteCounts& added = summaries[pending.runs.front()->Home()].added;
            added.runs += result.runs;
            added.units += result.units;
            added.samples += result.samples;
            added.ends += result.ends;
            // Refused runs count as handled too, so that handled matches what the final message
            // subtracts.
            handled += pending.runs.size();
        } catch (const DbError& error) {
            // When the store does not answer after an error, StoreGone abandons every run still
            // waiting.
            if (!Answers(store)) {
                throw StoreGone(error.what());
            }
            // A single run that still fails is refused with the store's message.
            if (pending.runs.size() == 1) {
                const RunLines& run = *pending.runs.front();
                refuse(run, run.first, std::string("the store refused it: ") + error.what(), false);
                ++handled;
                return;
            }
            // Each run of a failed transaction is retried alone, which nests at most one level.
            for (RunLines* run : pending.runs) {
                Pending alone;
                alone.Add(*run);
                write(alone);
            }
        }
    };
    Pending pending;
    try {
        // Runs are written in the order first seen. A malformed run is refused before any write,
        // and it never closes a pending transaction.
        for (RunLines& run : grouping.Runs()) {
            if (run.malformed) {
                refuse(run, run.malformedAt, run.malformed->message, false);
                ++handled;
                continue;
            }
            if (!pending.Takes(run)) {
                write(pending);
                // The written Pending is replaced, so the current run starts a fresh transaction.
                pending = Pending{};
            }
            pending.Add(run);
        }
        if (!pending.runs.empty()) {
            write(pending);
        }
    } catch (const StoreGone& error) {
        // No run can go in any more: said once, not for every run left.
        status = kExitIncomplete;
        // For example, 100 runs with 70 handled reports "30 run(s) not imported".
        output.err << "qm462-results: the store failed: " << error.what() << "; " << grouping.Runs().size() - handled
                   << " run(s) not imported\n";
    }

    // Files that could not be read enter the JSON summary with their error only. In text mode,
    // their message was already written while reading.
    Json summary = Json::array();
    for (std::size_t f = 0; f < files.size(); ++f) {
        const FileSummary& s = summaries[f];
        const std::string path = files[f].string();
        if (!s.error.empty()) {
            summary.push_back({{"file", path}, {"error", s.error}});
            continue;
        }
        if (output.json) {
            summary.push_back(
                {{"file", path},
                 {"runs", s.runs.size()},
                 {"lines_skipped", s.linesSkipped},
                 {"added", {{"runs", s.added.runs}, {"samples", s.added.samples}, {"ends", s.added.ends}}},
                 {"conflicts", s.conflicts},
                 {"refused", s.refused}});
            continue;
        }
        output.out << path << ": " << s.runs.size() << " run(s); added " << s.added.runs << " run(s), "
                   << s.added.samples << " sample(s), " << s.added.ends << " outcome(s)";
        if (s.linesSkipped > 0) {
            output.out << "; " << s.linesSkipped << " line(s) skipped";
        }
        if (!s.conflicts.empty()) {
            output.out << "; " << s.conflicts.size() << " conflict(s)";
        }
        if (!s.refused.empty()) {
            output.out << "; " << s.refused.size() << " run(s) refused";
        }
        output.out << '\n';
    }
    if (output.json) {
        PrintJson(output, summary);
    }
    return status;
}

// before is the schema version found when the store was opened, and now is its current version.
// The command always returns kExitOk.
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
