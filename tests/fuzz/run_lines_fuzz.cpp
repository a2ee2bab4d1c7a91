// Arbitrary text as a JSON Lines file of runs, line by line and whole. What
// reads as a record writes back as one line that reads as the same record,
// and a whole file's records write back as lines that read with no error.
#include <cstdint>
#include <cstdlib>
#include <set>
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

// The numbers of the lines that hold more than blanks (a last "\r" apart).
std::set<std::size_t> NotBlank(std::string_view text)
{
    std::set<std::size_t> numbers;
    std::size_t number = 1;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (line.find_first_not_of(" \t") != std::string_view::npos) {
            numbers.insert(number);
        }
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
    }
    return numbers;
}

void WholeText(std::string_view text)
{
    std::istringstream in{std::string(text)};
    const ParsedLines parsed = ParseLines(in);
    const LineNumbers& lines = parsed.lines;
    Check(lines.starts.size() == parsed.batch.starts.size() && lines.units.size() == parsed.batch.units.size() &&
          lines.samples.size() == parsed.batch.samples.size() && lines.ends.size() == parsed.batch.ends.size());
    // Each line that is not blank is a record or an error, once, under its own number.
    std::set<std::size_t> numbers(lines.starts.begin(), lines.starts.end());
    numbers.insert(lines.units.begin(), lines.units.end());
    numbers.insert(lines.samples.begin(), lines.samples.end());
    numbers.insert(lines.ends.begin(), lines.ends.end());
    for (const LineError& error : parsed.errors) {
        Check(!error.message.empty());
        numbers.insert(error.line);
    }
    Check(numbers == NotBlank(text));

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
