// Arbitrary request targets through the board's reading of path and query,
// without a store or a server. What reads writes back, %-escaped, as a
// target that reads the same; every value taken is what its name promises;
// every refusal is a BadRequest whose text can go into a JSON answer as is.
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "board/query_params.hpp"
#include "results/run_record.hpp"

namespace {

using namespace qm462;
using namespace qm462::board;
using namespace std::chrono;

void Check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void CheckRefusal(const BadRequest& refusal)
{
    try {
        results::CheckText("refusal", refusal.what());
    } catch (const std::invalid_argument&) {
        std::abort();
    }
}

// Each byte but the unreserved ones as %XX.
std::string Escaped(std::string_view text)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
            out += c;
        } else {
            out += {'%', kHex[byte >> 4], kHex[byte & 15]};
        }
    }
    return out;
}

std::string Written(const Target& target)
{
    std::string text = Escaped(target.path);
    char separator = '?';
    for (const auto& [name, value] : target.query) {
        text += separator + Escaped(name) + "=" + Escaped(value);
        separator = '&';
    }
    return text;
}

template <typename Read>
void Taken(Read read)
{
    try {
        read();
    } catch (const BadRequest& refusal) {
        CheckRefusal(refusal);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Target target;
    try {
        target = ParseTarget(text);
    } catch (const BadRequest& refusal) {
        CheckRefusal(refusal);
        return 0;
    }
    const Target again = ParseTarget(Written(target));
    Check(again.path == target.path && again.query == target.query);

    Taken([&] { AllowOnly(target, {"period", "from", "to", "serial", "id", "measure", "channel"}); });
    const results::UtcTime now = results::UtcTime{sys_days{year{2026} / 12 / 16}} + hours{8} + milliseconds{7};
    for (const bool allowRange : {false, true}) {
        Taken([&] {
            const results::Period period = PeriodOf(target, now, allowRange);
            Check(period.since.has_value());
            if (period.until) {
                Check(allowRange && *period.since < *period.until);
            } else {
                Check(*period.since <= now);
            }
        });
    }
    Taken([&] {
        const std::string serial = SerialOf(target);
        Check(!serial.empty() && serial.size() <= 256);
        results::CheckText("serial", serial);
    });
    Taken([&] {
        const std::string id = RunIdOf(target);
        Check(results::CheckRunId(id) == id);
    });
    Taken([&] {
        if (const auto figure = FigureOf(target)) {
            Check(figure->second >= 1 && figure->second <= static_cast<int>(kChannelCount));
        }
    });
    return 0;
}
