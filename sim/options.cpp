#include "sim/options.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "platform/udp_socket.hpp"
#include "sim/replies.hpp"

namespace qm462::sim {
namespace {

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
        if (last != (comma == std::string_view::npos)) {
            return false;
        }
        parts[i] = text.substr(0, comma);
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

bool ParseAddress(std::string_view text, std::uint32_t& address)
{
    return platform::ParseIpv4(std::wstring(text.begin(), text.end()), address);
}

bool ParseRate(std::string_view text, double& value, double least, double most)
{
    return ParseWhole(text, value) && std::isfinite(value) && value >= least && value <= most;
}

// The unit id goes between quotes unescaped, so it must not need escaping.
bool IsPlainText(std::string_view text)
{
    for (const char c : text) {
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
        case '\\': bytes += '\\'; break;
        case 'n': bytes += '\n'; break;
        case 'r': bytes += '\r'; break;
        case 't': bytes += '\t'; break;
        case 'x': {
            unsigned value = 0;
            const std::string_view hex = text.substr(i + 1, 2);
            const auto result = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
            if (hex.size() != 2 || result.ptr != hex.data() + hex.size()) {
                return false;
            }
            bytes += static_cast<char>(value);
            i += 2;
            break;
        }
        default: return false;
        }
    }
    return true;
}

// Numbers and identifiers at their widest, so no later reply can be longer.
std::string CheckReplySizes(const SimOptions& options)
{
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

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view name = args[i];
        std::string_view value;
        bool hasValue = false;
        if (const std::size_t equals = name.find('='); name.starts_with("--") && equals != std::string_view::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            hasValue = true;
        }

        if (name == "--help" || name == "-h") {
            result.kind = ParseResult::Kind::Help;
            return result;
        }
        if (name == "--quiet") {
            if (hasValue) {
                return fail("--quiet takes no value");
            }
            o.quiet = true;
            continue;
        }

        static constexpr std::string_view kWithValue[] = {
            "--address", "--port",  "--unit-id", "--unit-id-bytes", "--firmware", "--freq",
            "--rssi",    "--snr",   "--multipath", "--valid",       "--pilot",    "--stereo",
            "--walk",    "--seed",  "--flood",     "--duration"};
        bool known = false;
        for (const std::string_view candidate : kWithValue) {
            known = known || candidate == name;
        }
        if (!known) {
            return fail("unknown option '" + std::string(args[i]) + "'");
        }
        if (!hasValue) {
            if (i + 1 >= args.size()) {
                return fail(std::string(name) + " needs a value");
            }
            value = args[++i];
        }
        const auto bad = [&](std::string_view expected) {
            return fail("bad value '" + std::string(value) + "' for " + std::string(name) + ": expected " +
                        std::string(expected));
        };

        if (name == "--address") {
            if (!ParseAddress(value, o.address)) {
                return bad("an IPv4 address a.b.c.d");
            }
            o.addressText = value;
        } else if (name == "--port") {
            if (!ParseWhole(value, o.port) || o.port == 0) {
                return bad("a port 1 to 65535");
            }
        } else if (name == "--unit-id") {
            if (!IsPlainText(value)) {
                return bad("text without quotes, backslashes or control characters");
            }
            o.unitId = value;
        } else if (name == "--unit-id-bytes") {
            if (!DecodeEscapes(value, o.unitId)) {
                return bad("text with the escapes \\\\ \\n \\r \\t \\xNN only");
            }
        } else if (name == "--firmware") {
            if (!ParseWhole(value, o.firmware)) {
                return bad("a 32-bit integer");
            }
        } else if (name == "--freq" || name == "--rssi" || name == "--snr") {
            Numbers& target = name == "--freq" ? o.freq : name == "--rssi" ? o.rssi : o.snr;
            if (!ParseNumbers(value, target)) {
                return bad("four comma-separated 32-bit integers");
            }
        } else if (name == "--multipath" || name == "--valid" || name == "--pilot" || name == "--stereo") {
            Items& target = name == "--multipath" ? o.multipath
                            : name == "--valid"   ? o.valid
                            : name == "--pilot"   ? o.pilot
                                                  : o.stereo;
            if (!ParseItems(value, target)) {
                return bad("four non-empty comma-separated items");
            }
        } else if (name == "--walk") {
            if (!ParseWhole(value, o.walk) || o.walk < 0 || o.walk > 1000) {
                return bad("an integer 0 to 1000");
            }
        } else if (name == "--seed") {
            if (!ParseWhole(value, o.seed)) {
                return bad("an integer 0 to 4294967295");
            }
        } else if (name == "--flood") {
            if (!ParseRate(value, o.floodRate, 0, 100000)) {
                return bad("datagrams per second, 0 to 100000");
            }
        } else if (name == "--duration") {
            if (!ParseRate(value, o.durationSeconds, 0, 1e7) || o.durationSeconds <= 0) {
                return bad("seconds greater than 0");
            }
        }
    }

    if (o.address == 0 && !ParseAddress(o.addressText, o.address)) {
        return fail("bad default address");
    }
    if (std::string sizeError = CheckReplySizes(o); !sizeError.empty()) {
        return fail(std::move(sizeError));
    }
    return result;
}

std::string_view UsageText()
{
    return R"(Usage: qm462-sim [options]
Plays one QM-462 FM tuner unit on UDP: answers dev_find, get_fm_freq and
get_fm_quality with dev_info, fm_freq and fm_quality, to the sender's address
and port, and prints one line per datagram received.

  --address A        IPv4 address to listen on (default 127.0.0.1)
  --port P           UDP port (default 5000)
  --unit-id TEXT     unit identifier in dev_info (default QM462-00017)
  --unit-id-bytes TEXT
                     the same, sent as raw bytes after the escapes \\ \n \r
                     \t and \xNN: for odd identifiers, e.g. 'A\\B\nC\xE9'
  --firmware CODE    firmware code in dev_info (default 10020030, i.e. 1.2.3)
  --freq F1,F2,F3,F4 tuned frequencies in kHz (default 98500,87500,104300,108000)
  --rssi R1,R2,R3,R4 RSSI base values (default -40,-52,-61,-75)
  --snr S1,S2,S3,S4  SNR base values (default 30,28,25,20)
  --walk N           RSSI and SNR wander at most N from their bases (default 2;
                     0 sends exactly the bases)
  --seed N           seed of the wandering (default 1)
  --multipath M1,..,M4, --valid V1,..,V4, --pilot P1,..,P4, --stereo S1,..,S4
                     four items each, sent as given, e.g. 1,0,"yes",high
                     (defaults 1,2,3,4  1,1,1,1  1,0,1,1  1,0,1,1)
  --flood RATE       also send RATE unsolicited fm_quality per second to the
                     last requester (default 0: none)
  --duration SECONDS stop by itself after this time (default: run until Ctrl-C)
  --quiet            do not print received datagrams
  --help             show this text

Exit code 0 when stopped, 2 for a bad option or an address that cannot be bound.
)";
}

}  // namespace qm462::sim
