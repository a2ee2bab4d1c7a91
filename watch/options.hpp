#pragma once
// qm462-watch's command line.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/avg_window.hpp"
#include "results/run_record.hpp"
#include "watch/limits.hpp"

namespace qm462::watch {

inline constexpr std::size_t kMaxUnits = 64;

struct UnitAddress {
    std::string text;       // as given, "127.0.0.2"
    std::uint32_t address;  // network byte order
};

// Each unit's run in a results store (native builds), and who ran it (also in --jsonl).
struct StoreOptions {
    std::string target;  // an SQLite file or a postgresql:// URL; empty: no store
    std::string outbox;  // empty: the store's default
    std::string station;
    std::string operatorName;
    results::SamplePolicy samples = results::SamplePolicy::All;
};

struct WatchOptions {
    std::vector<UnitAddress> units;
    int window = AvgWindow::kInitialCapacity;  // as a new tuner pane
    // When to stop; with none of these, once every unit's windows are full
    // and one more "fm_freq" has arrived.
    std::optional<int> reports;
    std::optional<double> durationSeconds;
    bool follow = false;
    double timeoutSeconds = 5;
    Limits limits;
    std::string csvPath;  // empty: none; "-": standard output; a folder: a file per unit's run
    std::string jsonlPath;
    std::string reportPath;
    bool replace = false;  // a named output may replace the file there
    StoreOptions store;
    bool quiet = false;
};

struct ParsedCommandLine {
    enum class Kind { Run, Help, Version, Error } kind = Kind::Run;
    WatchOptions options;
    std::string text;  // Help: the usage; Version: one line; Error: what is wrong, one or more lines
};

// argv[0] is the program name. Reads the limits file if one is named.
ParsedCommandLine ParseCommandLine(int argc, const char* const* argv);

}  // namespace qm462::watch
