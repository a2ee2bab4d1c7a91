#pragma once
// What each watch is measuring now, one row per station and unit address:
// the watch replaces its units' rows while they run and leaves the last one
// with its verdict; the board reads them. Not history: the runs are.
// Portable, so that every build of the watch can make the rows.

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "codec/protocol.hpp"
#include "results/run_record.hpp"

namespace qm462::results {

struct LiveChannel {
    std::optional<double> freqKhz;                // as read; none before the first "fm_freq"
    std::optional<double> rssiMean, snrMean;      // exact means of the windows so far
    std::string multipath, valid, pilot, stereo;  // as sent last: numbers or words
    std::vector<std::string> missed;              // limits missed so far: "min-rssi", ...

    bool operator==(const LiveChannel&) const = default;
};

struct LiveUnit {
    std::string station;
    std::string unitAddress;
    std::string runId;
    std::optional<std::string> unitId;  // record form; none until the unit answered
    std::optional<std::string> firmwareLine;
    std::string limitsHash;  // the run's limits are in limit_set under it
    int window = 0;
    std::chrono::milliseconds timeout{0};  // the watch's: a running unit quiet longer is silent
    UtcTime started{};
    UtcTime updated{};
    std::optional<UtcTime> lastReport;
    int reports = 0;    // quality reports taken so far; the windows' fill is min(reports, window)
    std::string state;  // the watch's words for it now: "measuring 3 of 10", "silent for 7 s", "pass"
    // How it stands so far, the verdict it would get were the run to end now
    // or that it is not far enough along for one: "silent", "protocol fault",
    // "unasked reports", "fail", "waiting", "measuring", "pass". None from
    // older watches.
    std::optional<std::string> standing;
    std::optional<std::string> operatorName;
    // How long the unit had been quiet (since its last report, or since the
    // start before one) when the row was made, on the watch's monotonic
    // clock: silence is judged from it, never from two machines' clocks.
    // None from older watches.
    std::optional<std::chrono::milliseconds> reportAge;
    std::optional<Outcome> outcome;  // the verdict once the run ended
    std::optional<UtcTime> ended;
    std::array<LiveChannel, kChannelCount> channels;
    // Set when the row could not be read (any bench may write live rows):
    // why; then only station and unit address are known.
    std::optional<std::string> unreadable;

    bool operator==(const LiveUnit&) const = default;
};

}  // namespace qm462::results
