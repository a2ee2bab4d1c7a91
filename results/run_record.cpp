/*
 * Maps outcomes and sample policies to their record names and back, writes and parses ISO-8601 UTC
 * times, and checks texts and run ids before they are stored. Each name table is scanned linearly
 * in both directions, so a value and its name live in one place. The time parser walks a
 * string_view left to right, consuming each part with Digits and Take, and refuses anything left
 * over. CheckText steps through the text one UTF-8 sequence at a time using Utf8Length.
 * RunBatch::Append moves another batch's four lists onto the end of this one's.
 */
#include "results/run_record.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <stdexcept>

namespace qm462::results {
namespace {

// OutcomeName and ParseOutcome both scan this table; the names are upper case with underscores,
// the form ParseOutcome normalises its input to.
constexpr std::array<std::pair<Outcome, std::string_view>, 6> kOutcomes = {{
    {Outcome::Pass, "PASS"},
    {Outcome::Fail, "FAIL"},
    {Outcome::Incomplete, "INCOMPLETE"},
    {Outcome::Silent, "SILENT"},
    {Outcome::ProtocolFault, "PROTOCOL_FAULT"},
    {Outcome::UnaskedReports, "UNASKED_REPORTS"},
}};

constexpr std::array<std::pair<SamplePolicy, std::string_view>, 3> kPolicies = {{
    {SamplePolicy::All, "all"},
    {SamplePolicy::Failed, "failed"},
    {SamplePolicy::None, "none"},
}};

// Reads a fixed number of digits; false unless all are digits.
bool Digits(std::string_view& text, std::size_t count, int& value)
{
    // Text is consumed only when all count digits are read: "2026-12" with count 4 gives 2026 and
    // leaves "-12".
    if (text.size() < count) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    text.remove_prefix(count);
    return true;
}

bool Take(std::string_view& text, char c)
{
    if (!text.empty() && text.front() == c) {
        text.remove_prefix(1);
        return true;
    }
    return false;
}

// Length of the UTF-8 sequence at text[i], 0 if it is not a valid one.
std::size_t Utf8Length(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    std::size_t length = 0;
    char32_t min = 0;
    char32_t c = 0;
    // The lead byte sets the sequence length and the smallest code point that length may carry;
    // min rejects overlong forms, so C0 80 decodes to 0, below 0x80, and yields 0.
    if (b < 0x80) {
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        length = 2, min = 0x80, c = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        length = 3, min = 0x800, c = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, c = b & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid.
    if (i + length > text.size()) {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return 0;
        }
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // UTF-16 surrogate halves and code points beyond 0x10FFFF are not valid in UTF-8.
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    return (c < min || c > 0x10FFFF || surrogate) ? 0 : length;
}

}  // namespace

std::string_view OutcomeName(Outcome outcome)
{
    for (const auto& [value, name] : kOutcomes) {
        if (value == outcome) {
            return name;
        }
    }
    // Only a value outside kOutcomes reaches here.
    return "?";
}

std::optional<Outcome> ParseOutcome(std::string_view text)
{
    std::string normal;
    for (const char c : text) {
        // Spaces and dashes become underscores and letters upper case, so "protocol fault",
        // "protocol-fault" and "Protocol_Fault" all match "PROTOCOL_FAULT".
        normal += (c == ' ' || c == '-') ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const auto& [value, name] : kOutcomes) {
        if (name == normal) {
            return value;
        }
    }
    return std::nullopt;
}

std::string_view SamplePolicyName(SamplePolicy policy)
{
    for (const auto& [value, name] : kPolicies) {
        if (value == policy) {
            return name;
        }
    }
    return "?";
}

std::optional<SamplePolicy> ParseSamplePolicy(std::string_view text)
{
    for (const auto& [value, name] : kPolicies) {
        if (name == text) {
            return value;
        }
    }
    return std::nullopt;
}

void RunBatch::Append(RunBatch&& other)
{
    // Moves the elements, then clears the source so other is left empty; this batch's own records
    // stay ahead of the appended ones.
    const auto move = [](auto& to, auto& from) {
        to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
        from.clear();
    };
    move(starts, other.starts);
    move(units, other.units);
    move(samples, other.samples);
    move(ends, other.ends);
}

std::string IsoUtc(UtcTime time)
{
    // The calendar of <chrono>, not gmtime: the same on every platform, and
    // right before 1970 too.
    using namespace std::chrono;
    // floor rounds toward the past, so 1969-12-31T23:00Z lands on 31 December, and the remainder
    // given to hh_mm_ss is never negative.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::optional<UtcTime> ParseIsoUtc(std::string_view text)
{
    using namespace std::chrono;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    if (!Digits(text, 4, y) || !Take(text, '-') || !Digits(text, 2, mo) || !Take(text, '-') || !Digits(text, 2, d)) {
        return std::nullopt;
    }
    // ok() rejects dates that do not exist, such as 2026-02-30 or month 13.
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    if (!date.ok()) {
        return std::nullopt;
    }
    // The time part is optional; with the date alone, h, mi and s stay 0, meaning midnight.
    if (Take(text, 'T') || Take(text, ' ')) {
        if (!Digits(text, 2, h) || !Take(text, ':') || !Digits(text, 2, mi)) {
            return std::nullopt;
        }
        if (Take(text, ':')) {
            if (!Digits(text, 2, s)) {
                return std::nullopt;
            }
            if (Take(text, '.')) {
                // Milliseconds; finer digits are dropped.
                std::size_t n = 0;
                while (n < text.size() && std::isdigit(static_cast<unsigned char>(text[n]))) {
                    if (n < 3) {
                        ms = ms * 10 + (text[n] - '0');
                    }
                    ++n;
                }
                if (n == 0) {
                    return std::nullopt;
                }
                for (std::size_t k = n; k < 3; ++k) {
                    ms *= 10;
                }
                text.remove_prefix(n);
            }
        }
    }
    // A seconds value of 60 is let through and simply carries into the next minute.
    if (h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    minutes zone{0};
    if (Take(text, 'Z') || Take(text, 'z')) {
    } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        const int sign = text.front() == '-' ? -1 : 1;
        text.remove_prefix(1);
        int zh = 0, zm = 0;
        if (!Digits(text, 2, zh) || !Take(text, ':') || !Digits(text, 2, zm) || zh > 23 || zm > 59) {
            return std::nullopt;
        }
        // The offset is subtracted below, so "02:30+01:00" becomes 01:30 UTC.
        zone = minutes{sign * (zh * 60 + zm)};
    }
    if (!text.empty()) {
        return std::nullopt;
    }
    const UtcTime time{sys_days{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms} - zone};
    // A zone may carry the time out of the years IsoUtc writes in four digits.
    if (time < sys_days{year{0} / 1 / 1} || time >= sys_days{year{10000} / 1 / 1}) {
        return std::nullopt;
    }
    return time;
}

void CheckText(std::string_view field, std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Utf8Length(text, i);
        // NUL is a valid one-byte sequence, so it is refused separately; the message gives the
        // byte offset of the first bad byte.
        if (length == 0 || text[i] == '\0') {
            throw std::invalid_argument(std::string(field) + ": byte " + std::to_string(i) +
                                        " is not valid UTF-8 or is NUL (write such bytes as \\xNN)");
        }
        i += length;
    }
}

std::string CheckRunId(std::string_view text)
{
    std::string id(text);
    // Accepts only the 8-4-4-4-12 layout, with dashes at 8, 13, 18 and 23 and hex digits
    // elsewhere; the version digit is not checked.
    bool ok = id.size() == 36;
    for (std::size_t i = 0; ok && i < id.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        ok = dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) != 0;
        // Lower-casing as it goes makes the returned id the same whatever case the input used.
        id[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(id[i])));
    }
    if (!ok) {
        // The echoed text is cut to 40 bytes so a long bad id does not flood the message.
        throw std::invalid_argument("run id \"" + std::string(text.substr(0, 40)) + "\" is not a UUID");
    }
    return id;
}

}  // namespace qm462::results
