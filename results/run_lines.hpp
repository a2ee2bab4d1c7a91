#pragma once
// The record of a run as JSON Lines, the form the watch writes beside the
// store (and into its outbox) and `qm462-results import` reads back:
//
//   {"record":"run","run_id":...,"station":...,"limits":{...},...}    first line of a run
//   {"record":"unit","run_id":...,"unit_id":...,"firmware":...}       once the unit answered
//   {"record":"sample","run_id":...,"report":1,"channel":1,...}        one per channel and report
//   {"record":"end","run_id":...,"outcome":"FAIL","channels":[...]}    last line of a run
//
// Every line names its run, so lines of several runs may interleave.

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "results/run_record.hpp"

namespace qm462::results {

using RunLine = std::variant<RunStart, std::pair<std::string, UnitIdentity>, Sample, RunEnd>;

// One line, ending with "\n".
std::string FormatLine(const RunStart& start);
std::string FormatLine(const std::string& runId, const UnitIdentity& unit);
std::string FormatLine(const Sample& sample);
std::string FormatLine(const RunEnd& end);
// Every record of a batch, in the order the store applies them.
std::string FormatLines(const RunBatch& batch);

// JSON nested deeper is refused before it is read into values.
inline constexpr int kMaxJsonDepth = 64;

// Throws std::invalid_argument saying what is wrong with the line.
RunLine ParseLine(std::string_view line);

// The run a line names, where it can be told even though the line is
// malformed (a torn last line still names its run); empty if none.
std::string RunIdOfLine(std::string_view line);

struct LineError {
    std::size_t line = 0;  // 1-based
    std::string message;
    std::string runId;  // the run the line names, if it can be told
};

// The line of each record of a batch, list by list in the batch's order.
struct LineNumbers {
    std::vector<std::size_t> starts, units, samples, ends;
};

struct ParsedLines {
    RunBatch batch;
    LineNumbers lines;
    std::vector<LineError> errors;  // lines skipped
};
// Blank lines are skipped silently, malformed ones with their number.
ParsedLines ParseLines(std::istream& in);

}  // namespace qm462::results
