// Arbitrary text as a JSON Lines file of runs, line by line and whole. What
// reads as a record writes back as one line that reads as the same record,
// and a whole file's records write back as lines that read with no error.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "results/run_lines.hpp"

namespace {

using namespace qm462::results;

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

std::string RunIdOf(const RunLine& record)
{
    return std::visit(
        [](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, std::pair<std::string, UnitIdentity>>) {
                return r.first;
            } else {
                return r.runId;
            }
        },
        record);
}

std::string Format(const RunLine& record)
{
    return std::visit(
        [](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, std::pair<std::string, UnitIdentity>>) {
            return FormatLine(r.first, r.second);
        } else {
            return FormatLine(r);
        }
        },
        record);
}

void OneLine(std::string_view text)
{
    RunLine record;
    try {
        record = ParseLine(text);
    } catch (const std::invalid_argument&) {
        return;
    }
    const std::string line = Format(record);
    // One line: its only line end the last character.
    Check(!line.empty() && line.find('\n') == line.size() - 1);
    const RunLine again = ParseLine(std::string_view(line).substr(0, line.size() - 1));
    Check(again == record);
    Check(Format(again) == line);
    // A line of ours names its run where a torn line is looked for it.
    Check(RunIdOfLine(line) == RunIdOf(record));
}

void WholeText(std::string_view text)
{
    std::istringstream in{std::string(text)};
    const ParsedLines parsed = ParseLines(in);
    const LineNumbers& lines = parsed.lines;
    Check(lines.starts.size() == parsed.batch.starts.size() && lines.units.size() == parsed.batch.units.size() &&
          lines.samples.size() == parsed.batch.samples.size() && lines.ends.size() == parsed.batch.ends.size());
    for (const LineError& error : parsed.errors) {
        Check(error.line >= 1 && !error.message.empty());
    }

    std::istringstream back(FormatLines(parsed.batch));
    const ParsedLines reread = ParseLines(back);
    Check(reread.errors.empty());
    Check(reread.batch.starts == parsed.batch.starts && reread.batch.units == parsed.batch.units &&
          reread.batch.samples == parsed.batch.samples && reread.batch.ends == parsed.batch.ends);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    OneLine(text);
    WholeText(text);
    return 0;
}
