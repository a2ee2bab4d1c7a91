/*
 * Turns command-line words into a SimOptions. Each option is added to a CLI11 app without a target
 * variable, and its check callback parses the text into a field of the SimOptions that MakeApp was
 * given, so validating and storing are one step. ParseOptions parses into the SimOptions inside
 * its ParseResult and turns CLI11's exceptions into Help or Error results. It then fills the
 * address from its text when needed and checks that the widest replies still fit kMaxReplyBytes.
 * UsageText builds the same app over a throwaway SimOptions only for its help, and that SimOptions
 * must outlive the app.
 */
#include "sim/options.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <functional>
#include <cmath>
#include <limits>

#include "codec/protocol.hpp"
#include "platform/udp_socket.hpp"
#include "sim/replies.hpp"

namespace qm462::sim {
namespace {

// Accepts text only when std::from_chars reads all of it as a T within T's range: "12x" stops at
// 'x' and fails the end check, "70000" into a uint16_t fails with result_out_of_range, and a
// leading '+' or space is refused.
template <typename T>
bool ParseWhole(std::string_view text, T& value)
{
    if (text.empty()) {
        return false;
    }
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    return result.ec == std::errc{} && result.ptr == text.data() + text.size();
}

// Exactly four non-empty comma-separated items.
bool SplitFour(std::string_view text, std::array<std::string_view, 4>& parts)
{
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t comma = text.find(',');
        const bool last = i + 1 == parts.size();
        // Items 0 to 2 must end at a comma and the last must have none left, so "1,2,3" fails on
        // the third item and "1,2,3,4,5" on the fourth.
        if (last != (comma == std::string_view::npos)) {
            return false;
        }
        parts[i] = text.substr(0, comma);
        // An empty item, as in "1,,3,4" or "1,2,3,", fails here.
        if (parts[i].empty()) {
            return false;
        }
        text.remove_prefix(last ? text.size() : comma + 1);
    }
    return true;
}

bool ParseNumbers(std::string_view text, Numbers& numbers)
{
    std::array<std::string_view, 4> parts;
    if (!SplitFour(text, parts)) {
        return false;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!ParseWhole(parts[i], numbers[i])) {
            return false;
        }
    }
    return true;
}

// Items are kept as text, unchecked beyond being non-empty; FormatFmQuality copies them into the
// JSON array verbatim, so "1", "\"yes\"" or "high" go out exactly as typed.
bool ParseItems(std::string_view text, Items& items)
{
    std::array<std::string_view, 4> parts;
    if (!SplitFour(text, parts)) {
        return false;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        items[i] = parts[i];
    }
    return true;
}

bool ParseAddress(std::string_view text, std::uint32_t& address) { return platform::ParseIpv4(text, address); }

// from_chars for double also reads forms such as "inf", "nan" and "1e3"; non-finite values are
// refused, and the rest must lie within [least, most].
bool ParseRate(std::string_view text, double& value, double least, double most)
{
    return ParseWhole(text, value) && std::isfinite(value) && value >= least && value <= most;
}

// The unit id goes between quotes unescaped, so it must not need escaping.
bool IsPlainText(std::string_view text)
{
    for (const char c : text) {
        // The unsigned cast keeps bytes 0x80 and above, as in UTF-8 text, from comparing as
        // negative and being refused as control characters.
        if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) {
            return false;
        }
    }
    return true;
}

// "\\", "\n", "\r", "\t" and "\xNN" in `text` made into their bytes, for
// unit identifiers that test how odd bytes are read; false on a bad escape.
bool DecodeEscapes(std::string_view text, std::string& bytes)
{
    bytes.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (++i == text.size()) {
            return false;
        }
        switch (text[i]) {
        case '\\':
            bytes += '\\';
            break;
        case 'n':
            bytes += '\n';
            break;
        case 'r':
            bytes += '\r';
            break;
        case 't':
            bytes += '\t';
            break;
        case 'x': {
            unsigned value = 0;
            // "\x" takes exactly two hex digits: "\xE9" gives the byte 0xE9, while "\xE" at the
            // end (one digit) or "\xG1" (from_chars reads nothing) fails; i then skips past both
            // digits.
            const std::string_view hex = text.substr(i + 1, 2);
            const auto result = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
            if (hex.size() != 2 || result.ptr != hex.data() + hex.size()) {
                return false;
            }
            bytes += static_cast<char>(value);
            i += 2;
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// Numbers and identifiers at their widest, so no later reply can be longer.
std::string CheckReplySizes(const SimOptions& options)
{
    // The most negative int32, "-2147483648", is the longest text an int32 can have, so formatting
    // every number at it gives the longest dev_info and fm_quality these options can produce; an
    // empty result means both fit.
    constexpr std::int32_t kWidest = std::numeric_limits<std::int32_t>::min();
    const Numbers widest = {kWidest, kWidest, kWidest, kWidest};
    if (FormatDevInfo(kWidest, options.unitId, options.firmware).size() > kMaxReplyBytes) {
        return "--unit-id is too long: dev_info would exceed 511 bytes";
    }
    if (FormatFmQuality(kWidest, widest, widest, options).size() > kMaxReplyBytes) {
        return "the --multipath, --valid, --pilot and --stereo items are too long: fm_quality would exceed 511 bytes";
    }
    return {};
}

// Each value is checked by its own rule, so that an error names the option
// and says what it expects.
using Rule = std::function<bool(const std::string&)>;

// Returning an empty string tells CLI11 the value is good, and anything else becomes its error,
// e.g. "bad value '0': expected a port 1 to 65535" for --port 0.
CLI::Validator Expecting(std::string expected, Rule rule)
{
    return CLI::Validator(
        [expected = std::move(expected), rule = std::move(rule)](std::string& value) -> std::string {
            return rule(value) ? std::string() : "bad value '" + value + "': expected " + expected;
        },
        "");
}

// Wraps a rule that parses into `target` so that CLI11 keeps the text only.
template <typename Parse>
CLI::Option* AddChecked(CLI::App& app, const std::string& name, const std::string& help, const std::string& typeName,
                        const std::string& expected, Parse parse)
{
    return app.add_option(name, help)->type_name(typeName)->check(Expecting(expected, std::move(parse)));
}

CLI::App& MakeApp(CLI::App& app, SimOptions& o)
{
    app.get_formatter()->column_width(26);
    // The text is kept as well as the parsed value, because ParseOptions re-parses addressText
    // when address is still 0.
    AddChecked(app, "--address", "IPv4 address to listen on (default 127.0.0.1)", "A", "an IPv4 address a.b.c.d",
               [&o](const std::string& v) {
        o.addressText = v;
        return ParseAddress(v, o.address);
    });
    AddChecked(app, "--port", "UDP port (default " + std::to_string(kUnitPort) + ")", "P", "a port 1 to 65535",
               [&o](const std::string& v) { return ParseWhole(v, o.port) && o.port != 0; });
    AddChecked(app, "--unit-id", "unit identifier in dev_info (default QM462-00017)", "TEXT",
               "text without quotes, backslashes or control characters", [&o](const std::string& v) {
                   o.unitId = v;
                   return IsPlainText(v);
               });
    // Fills the same unitId as --unit-id but without IsPlainText, so decoded quotes, backslashes
    // and control bytes reach dev_info as they are; only CheckReplySizes still limits them.
    AddChecked(app, "--unit-id-bytes",
               "the same, sent as raw bytes after the escapes \\\\ \\n \\r \\t and \\xNN: for odd identifiers, "
               "e.g. 'A\\\\B\\nC\\xE9'",
               "TEXT", "text with the escapes \\\\ \\n \\r \\t \\xNN only",
               [&o](const std::string& v) { return DecodeEscapes(v, o.unitId); });
    AddChecked(app, "--firmware", "firmware code in dev_info (default 10020030, i.e. 1.2.3)", "CODE",
               "a 32-bit integer", [&o](const std::string& v) { return ParseWhole(v, o.firmware); });
    AddChecked(app, "--freq", "tuned frequencies in kHz (default 98500,87500,104300,108000)", "F1,F2,F3,F4",
               "four comma-separated 32-bit integers", [&o](const std::string& v) { return ParseNumbers(v, o.freq); });
    AddChecked(app, "--rssi", "RSSI base values (default -40,-52,-61,-75)", "R1,R2,R3,R4",
               "four comma-separated 32-bit integers", [&o](const std::string& v) { return ParseNumbers(v, o.rssi); });
    AddChecked(app, "--snr", "SNR base values (default 30,28,25,20)", "S1,S2,S3,S4",
               "four comma-separated 32-bit integers", [&o](const std::string& v) { return ParseNumbers(v, o.snr); });
    AddChecked(app, "--walk", "RSSI and SNR wander at most N from their bases (default 2; 0 sends exactly the bases)",
               "N", "an integer 0 to 1000",
               [&o](const std::string& v) { return ParseWhole(v, o.walk) && o.walk >= 0 && o.walk <= 1000; });
    AddChecked(app, "--seed", "seed of the wandering (default 1)", "N", "an integer 0 to 4294967295",
               [&o](const std::string& v) { return ParseWhole(v, o.seed); });
    const std::pair<const char*, Items*> textLists[] = {
        {"--multipath", &o.multipath}, {"--valid", &o.valid}, {"--pilot", &o.pilot}, {"--stereo", &o.stereo}};
    for (const auto& textList : textLists) {
        const char* const name = textList.first;
        Items* const items = textList.second;  // a plain variable: a lambda may capture it
        // The defaults shown in the help come from the SimOptions passed in, which for UsageText
        // is a default-constructed one.
        const Items& d = *items;
        AddChecked(app, name,
                   "four items, sent as given, e.g. 1,0,\"yes\",high (default " + d[0] + "," + d[1] + "," + d[2] + "," +
                       d[3] + ")",
                   "I1,I2,I3,I4", "four non-empty comma-separated items",
                   [items](const std::string& v) { return ParseItems(v, *items); });
    }
    // 0 is allowed and keeps flooding off, since RunUnit floods only when floodRate is above 0.
    AddChecked(app, "--flood", "also send RATE unsolicited fm_quality per second to the last requester (default 0)",
               "RATE", "datagrams per second, 0 to 100000",
               [&o](const std::string& v) { return ParseRate(v, o.floodRate, 0, 100000); });
    // ParseRate allows 0 to 1e7, and the extra test refuses 0, which in SimOptions means running
    // until interrupted.
    AddChecked(app, "--duration", "stop by itself after this time (default: run until Ctrl-C)", "SECONDS",
               "seconds greater than 0",
               [&o](const std::string& v) { return ParseRate(v, o.durationSeconds, 0, 1e7) && o.durationSeconds > 0; });
    // disable_flag_override makes "--quiet=value" a parse error, which ParseOptions words as
    // "--quiet takes no value".
    app.add_flag("--quiet", o.quiet, "do not print received datagrams")->disable_flag_override();
    app.footer("Exit code 0 when stopped, 2 for a bad option or an address that cannot be bound.");
    return app;
}

constexpr char kDescription[] =
    "Plays one QM-462 FM tuner unit on UDP: answers dev_find, get_fm_freq and get_fm_quality with dev_info, "
    "fm_freq and fm_quality, to the sender's address and port, and prints one line per datagram received.";

}  // namespace

ParseResult ParseOptions(std::span<const std::string_view> args)
{
    ParseResult result;
    SimOptions& o = result.options;
    const auto fail = [&result](std::string message) {
        result.kind = ParseResult::Kind::Error;
        result.error = std::move(message);
        return result;
    };

    CLI::App app(kDescription, "qm462-sim");
    MakeApp(app, o);
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        result.kind = ParseResult::Kind::Help;
        return result;
    } catch (const CLI::ExtrasError&) {
        // An unknown option or stray word ends as an ExtrasError; the first left-over word is
        // named, or an empty name if CLI11 kept none.
        const std::vector<std::string> extras = app.remaining();
        return fail("unknown option '" + (extras.empty() ? std::string() : extras.front()) + "'");
    } catch (const CLI::ParseError& error) {
        const std::string what = error.what();
        // The only flag; CLI11 names it without its dashes.
        return fail(what.find("flag override") != std::string::npos ? "--quiet takes no value" : what);
    }

    if (o.address == 0 && !ParseAddress(o.addressText, o.address)) {
        return fail("bad default address");
    }
    // Checked only after parsing, because the size depends on several options at once: the unit
    // id, the firmware and the four item lists.
    if (std::string sizeError = CheckReplySizes(o); !sizeError.empty()) {
        return fail(std::move(sizeError));
    }
    return result;
}

std::string UsageText()
{
    // Nothing is parsed, so the callbacks never run and the help shows SimOptions' own initial
    // values as defaults.
    SimOptions ignored;
    CLI::App app(kDescription, "qm462-sim");
    return MakeApp(app, ignored).help();
}

}  // namespace qm462::sim
