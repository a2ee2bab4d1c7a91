// qm462-results: the record of every test run in a results store.

#include <CLI/CLI.hpp>

#include <filesystem>
#include <iostream>

#include "qm462_version.h"
#include "results/cli/commands.hpp"

namespace {

using namespace qm462::results;
using namespace qm462::results::cli;

// A time option: ISO date or date and time, UTC unless a zone is given.
std::optional<UtcTime> TimeOption(const std::string& name, const std::string& text)
{
    // An empty option text means the option was not given, so that bound of the filter stays open.
    if (text.empty()) {
        return std::nullopt;
    }
    const auto time = ParseIsoUtc(text);
    if (!time) {
        throw CLI::ValidationError(name, "not a date or time such as 2026-12-16 or 2026-12-16T08:30:00Z: " + text);
    }
    return time;
}

// Texts from the command line go to the store as parameters; the store keeps UTF-8 only.
void CheckArgument(const std::string& name, const std::string& text)
{
    try {
        // The std::invalid_argument is rethrown as a CLI11 ValidationError, so a bad text ends in
        // the parse handler below with the usage exit instead of a store failure.
        CheckText(name, text);
    } catch (const std::invalid_argument& error) {
        throw CLI::ValidationError(name, error.what());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{
        "qm462-results: the record of every QM-462 test run in a results store.\n"
        "Exit status: 0 done, 1 incomplete (on import: lines skipped, conflicts, runs refused;\n"
        "or the store failed mid-command),\n"
        "2 usage error, 3 a figure cannot be computed (no runs, too few, no limit),\n"
        "4 an output file could not be written, 5 the store cannot be opened.",
        "qm462-results"};
    app.set_version_flag("--version", std::string("qm462-results ") + QM462_VERSION_TEXT);
    // Exactly one subcommand must be named, so later code can test each one's parsed() in turn.
    app.require_subcommand(1);
    app.fallthrough();  // --json also after the command

    std::string storeText;
    bool json = false;
    app.add_option("--store", storeText, "SQLite file (made only by migrate) or postgresql://... / postgres://... URL")
        ->required();
    app.add_flag("--json", json, "JSON for scripts instead of tables");

    std::string unitId;
    CLI::App* history = app.add_subcommand("history", "every run of one unit, oldest first, with its attempt");
    history->add_option("UNIT_ID", unitId, "the unit id in its record form (\\xNN for bytes that were not UTF-8)")
        ->required();

    std::string since, until, station, outcome, limitsHash;
    // Every filtering command binds the same variables. Since only one subcommand is parsed, these
    // values belong to whichever one the user gave.
    const auto addFilters = [&](CLI::App* command) {
        command->add_option("--since", since, "runs started at or after this time (UTC unless a zone is given)");
        command->add_option("--until", until, "runs started before this time");
        command->add_option("--station", station, "runs of this station");
        command->add_option("--outcome", outcome,
                            "PASS, FAIL, INCOMPLETE, SILENT, PROTOCOL_FAULT, UNASKED_REPORTS or ABANDONED");
        command->add_option("--limits-hash", limitsHash, "runs against this limit set (a prefix of its hash)");
    };
    CLI::App* runs = app.add_subcommand("runs", "the runs that match, oldest first");
    addFilters(runs);

    std::string csv;
    bool samples = false;
    bool channels = false;
    CLI::App* exportCommand = app.add_subcommand("export", "runs (or their samples, or channels) as CSV");
    exportCommand->add_option("--csv", csv, "the CSV file to write (a device or pipe is written, - standard output)")
        ->required();
    exportCommand->add_flag("--samples", samples, "one row per sample instead of one per run");
    exportCommand->add_flag("--channels", channels, "one row per run and channel: means, limit results, limits")
        ->excludes("--samples");
    addFilters(exportCommand);

    std::vector<std::string> files;
    CLI::App* import =
        app.add_subcommand("import", "runs from JSON Lines records; a run already stored must say the same");
    import->add_option("FILE", files, "JSON Lines files")->required();

    CLI::App* migrate = app.add_subcommand("migrate", "bring the store's schema up to date (the store's owner)");

    // yield, pareto and cpk take only the time bounds. Station, outcome and limit-hash filters are
    // not offered to them, except cpk's own --limits-hash below.
    const auto addPeriod = [&](CLI::App* command) {
        command->add_option("--since", since, "runs started at or after this time (UTC unless a zone is given)");
        command->add_option("--until", until, "runs started before this time");
    };
    std::string byText;
    CLI::App* yield = app.add_subcommand("yield", "units tested, first-pass and final yield, retests");
    addPeriod(yield);
    yield->add_option("--by", byText, "day, hour (UTC) or station");

    CLI::App* pareto = app.add_subcommand("pareto", "missed limits by count, with worst values and units");
    addPeriod(pareto);

    std::string measureText;
    std::optional<int> channel;
    bool series = false;
    CLI::App* cpk = app.add_subcommand(
        "cpk", "capability (Cpk) of the RSSI or SNR means of one limit set; without --measure and --channel, all");
    addPeriod(cpk);
    cpk->add_option("--measure", measureText, "rssi or snr");
    cpk->add_option("--channel", channel, "1 to 4")->check(CLI::Range(1, 4));
    cpk->add_option("--limits-hash", limitsHash, "the limit set (a prefix of its hash); else that of the latest run");
    cpk->add_flag("--series", series, "also the values in time order (one measure on one channel)");

    // These hold the checked forms of the option texts. They are filled inside the try block, and
    // only a successful parse reaches the commands.
    RunFilter filter;
    YieldGrouping by = YieldGrouping::None;
    std::optional<Measure> measure;
    StoreTarget target;
    try {
        app.parse(argc, argv);
        // An empty --store is refused here, before ParseStoreTarget sees it.
        if (storeText.empty()) {
            throw CLI::ValidationError("--store", "empty");
        }
        target = ParseStoreTarget(storeText);
        filter.since = TimeOption("--since", since);
        filter.until = TimeOption("--until", until);
        if (!station.empty()) {
            CheckArgument("--station", station);
            filter.station = station;
        }
        if (!outcome.empty()) {
            filter.outcome = ParseOutcome(outcome);
            // ABANDONED is recorded as its own flag next to the parsed outcome. Text that is
            // neither a parsed outcome nor ABANDONED in either case is refused.
            filter.abandoned = outcome == "ABANDONED" || outcome == "abandoned";
            if (!filter.outcome && !filter.abandoned) {
                throw CLI::ValidationError("--outcome", "not an outcome: " + outcome);
            }
        }
        if (!limitsHash.empty()) {
            // A limits hash is 64 hex digits, so any hex prefix of that length or shorter is
            // accepted. For example, "3fa" passes but "3fg" and a 65-digit text are refused.
            if (limitsHash.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos || limitsHash.size() > 64) {
                throw CLI::ValidationError("--limits-hash", "not a hash or a prefix of one: " + limitsHash);
            }
            filter.limitsHash = limitsHash;
        }
        if (history->parsed()) {
            CheckArgument("UNIT_ID", unitId);
        }
        // Only import fills files. The error code is ignored, so a missing or unreadable path is
        // not refused here, only a folder.
        for (const std::string& file : files) {
            std::error_code ignored;
            if (std::filesystem::is_directory(file, ignored)) {
                throw CLI::ValidationError("FILE", file + " is a folder: give the JSON Lines files in it");
            }
        }
        if (!byText.empty()) {
            by = ParseYieldGrouping(byText).value_or(YieldGrouping::None);
            if (by == YieldGrouping::None) {
                throw CLI::ValidationError("--by", "not day, hour or station: " + byText);
            }
        }
        if (!measureText.empty()) {
            measure = ParseMeasure(measureText);
            if (!measure) {
                throw CLI::ValidationError("--measure", "not rssi or snr: " + measureText);
            }
        }
        // A series is one measure on one channel, so --series without both --measure and --channel
        // is a usage error.
        if (series && !(measure && channel)) {
            throw CLI::ValidationError("--series", "give one --measure and one --channel");
        }
        // The period starts at --since and ends before --until. Two equal instants would hold no
        // time, so they are refused along with an --until that comes earlier.
        if (filter.since && filter.until && *filter.until <= *filter.since) {
            throw CLI::ValidationError("--until", "not after --since: the period holds no time");
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Every other parse or validation error goes to standard error and ends with kExitUsage,
        // which the help text lists as status 2.
        std::cerr << "qm462-results: " << e.what() << "\n(qm462-results --help says how)\n";
        return kExitUsage;
    }

    std::unique_ptr<Store> store;
    try {
        // Only the owner's migrate makes or changes a schema, and import
        // writes into a store that exists; every other command only reads.
        if (migrate->parsed()) {
            store = Store::Open(target, CreateFile::IfMissing);
        } else if (import->parsed()) {
            store = Store::Open(target, CreateFile::Existing);
        } else {
            // All other commands open the store read-only, with bounded read memory.
            store = Store::OpenReadOnly(target, Store::ReadMemory::Bounded);
        }
    } catch (const StoreOpenError& error) {
        std::cerr << "qm462-results: " << error.what() << '\n';
        // Any failure to open the store gives status 5 before a command runs.
        return kExitNoStore;
    }
    // One Output carries both streams and the --json choice to whichever command runs.
    const Output output{std::cout, std::cerr, json};
    try {
        if (history->parsed()) {
            return History(*store, unitId, output);
        }
        if (runs->parsed()) {
            return Runs(*store, filter, output);
        }
        if (exportCommand->parsed()) {
            return Export(*store, filter,
                          samples    ? ExportRows::Samples
                          : channels ? ExportRows::Channels
                                     : ExportRows::Runs,
                          csv, output);
        }
        if (import->parsed()) {
            // The file names are passed as a new container built from the parsed list.
            return Import(*store, {files.begin(), files.end()}, output);
        }
        if (migrate->parsed()) {
            return Migrate(*store, target.shown, output);
        }
        // The period is built only after the commands that take the whole filter, because yield,
        // pareto and cpk use just its time bounds.
        const Period period{filter.since, filter.until};
        if (yield->parsed()) {
            return YieldCommand(*store, period, by, output);
        }
        if (pareto->parsed()) {
            return ParetoCommand(*store, period, output);
        }
        if (cpk->parsed()) {
            return CpkCommand(*store, CapabilityQuery{period, filter.limitsHash}, measure, channel, series, output);
        }
    } catch (const LimitSetError& error) {
        std::cerr << "qm462-results: " << error.what() << '\n';
        return kExitNoFigure;
    } catch (const std::exception& error) {
        // The message passes through Redact with the target's secrets before it is printed,
        // because store errors may quote the target.
        std::cerr << "qm462-results: " << Redact(error.what(), target.secrets) << '\n';
        return kExitIncomplete;
    }
    // This is reached only if no subcommand branch returned.
    return kExitUsage;
}
