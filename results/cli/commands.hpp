#pragma once
// The commands of qm462-results, each on an open store. They return the
// program's exit status.

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "results/capability_query.hpp"
#include "results/pareto_query.hpp"
#include "results/store.hpp"
#include "results/yield_query.hpp"

namespace qm462::results::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitIncomplete = 1;  // on import: lines skipped, conflicts, runs refused; or the store failed
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoFigure = 3;    // a figure asked for cannot be computed (no runs, too few, no limit)
inline constexpr int kExitNotWritten = 4;  // an export file could not be written
inline constexpr int kExitNoStore = 5;     // the store could not be opened

struct Output {
    std::ostream& out;
    std::ostream& err;
    bool json = false;
};

int History(Store& store, const std::string& unitId, const Output& output);
int Runs(Store& store, const RunFilter& filter, const Output& output);
enum class ExportRows { Runs, Samples, Channels };
// Streamed: what it holds does not grow with the store. "-" is standard output.
int Export(Store& store, const RunFilter& filter, ExportRows rows, const std::string& csv, const Output& output);
int Import(Store& store, const std::vector<std::filesystem::path>& files, const Output& output);
int Migrate(Store& store, const std::string& shown, const Output& output);

// Analytics (analytics_commands.cpp): the library's figures as tables or JSON.
int YieldCommand(Store& store, const Period& period, YieldGrouping by, const Output& output);
int ParetoCommand(Store& store, const Period& period, const Output& output);
// Without a measure or a channel, every one of them; the series only for one figure.
int CpkCommand(Store& store, const CapabilityQuery& query, std::optional<Measure> measure, std::optional<int> channel,
               bool series, const Output& output);

}  // namespace qm462::results::cli
