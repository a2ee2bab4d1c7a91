#include "watch/options.hpp"

#include <CLI/CLI.hpp>
#include <fstream>
#include <set>
#include <sstream>

#include "link/tuner_link.hpp"
#include "platform/udp_socket.hpp"
#include "watch/limits_file.hpp"

namespace qm462::watch {
namespace {

constexpr char kDescription[] =
    "Runs the quality test of QM-462 FM tuner units without a person: polls each unit at ADDRESS (UDP port 5000) "
    "as a tuner pane of the monitor does, records every quality report, checks the limits once a channel's "
    "averaging windows are full and prints a verdict per unit.\n"
    "Exit status: 0 every unit passed (no limits: every unit answered), 1 a unit failed a limit or was not "
    "measured with full windows, 2 usage error, 3 a unit never answered dev_find within --timeout or fell "
    "silent for longer than that.";

// "98.5" or "98.5,87.5,104.3,108": one frequency for all channels or one each.
std::string ApplyFrequencies(const std::string& text, Limits& limits)
{
    std::vector<double> values;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ',')) {
        try {
            std::size_t used = 0;
            values.push_back(std::stod(item, &used));
            if (used != item.size()) {
                return "--freq: '" + item + "' is not a number";
            }
        } catch (const std::exception&) {
            return "--freq: '" + item + "' is not a number";
        }
    }
    if (values.size() != 1 && values.size() != limits.channels.size()) {
        return "--freq: give one frequency in MHz or four, comma-separated";
    }
    for (std::size_t i = 0; i < limits.channels.size(); ++i) {
        limits.channels[i].freqMhz = values[values.size() == 1 ? 0 : i];
    }
    return {};
}

std::string ReadLimitsFile(const std::string& path, Limits& limits)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return "--limits: cannot read " + path;
    }
    std::stringstream content;
    content << file.rdbuf();
    if (std::string error = ReadLimitsJson(content.str(), limits); !error.empty()) {
        return "--limits " + path + ": " + error;
    }
    return {};
}

std::string CheckUnits(const std::vector<std::string>& texts, std::vector<UnitAddress>& units)
{
    if (texts.size() > kMaxUnits) {
        return "at most " + std::to_string(kMaxUnits) + " unit addresses, got " + std::to_string(texts.size());
    }
    std::set<std::uint32_t> seen;
    for (const std::string& text : texts) {
        std::uint32_t address = 0;
        if (!platform::ParseIpv4(std::wstring(text.begin(), text.end()), address) || address == 0) {
            return "'" + text + "' is not a unit's IPv4 address a.b.c.d";
        }
        if (!seen.insert(address).second) {
            return "unit address " + text + " is given twice";
        }
        units.push_back({text, address});
    }
    return {};
}

}  // namespace

ParsedCommandLine ParseCommandLine(int argc, const char* const* argv)
{
    ParsedCommandLine result;
    WatchOptions& o = result.options;
    CLI::App app(kDescription, "qm462-watch");
    app.get_formatter()->column_width(34);

    std::vector<std::string> addresses;
    app.add_option("ADDRESS", addresses, "IPv4 address of a unit, 1 to " + std::to_string(kMaxUnits) + " of them")
        ->type_name("")
        ->required();
    app.add_option("--window", o.window,
                   "averaging window in quality reports, " + std::to_string(kMinWindow) + " to " +
                       std::to_string(kMaxWindow))
        ->type_name("N")
        ->capture_default_str()
        ->check(CLI::Range(kMinWindow, kMaxWindow));
    auto* reports = app.add_option("--reports", o.reports, "stop after N quality reports from every unit")
                        ->type_name("N")
                        ->check(CLI::PositiveNumber);
    auto* duration = app.add_option("--duration", o.durationSeconds, "stop after SECONDS")
                         ->type_name("SECONDS")
                         ->check(CLI::PositiveNumber);
    auto* follow = app.add_flag("--follow", o.follow, "run until Ctrl+C");
    follow->excludes(reports)->excludes(duration);
    app.add_option("--timeout", o.timeoutSeconds,
                   "a unit that has not answered dev_find after SECONDS, or sends nothing for that long, "
                   "is silent (exit status 3)")
        ->type_name("SECONDS")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);

    ChannelLimits given;
    std::string freqText;
    std::string limitsPath;
    app.add_option("--min-rssi", given.minRssi, "limit: RSSI mean at least V")->type_name("V");
    app.add_option("--min-snr", given.minSnr, "limit: SNR mean at least V")->type_name("V");
    app.add_option("--max-multipath", given.maxMultipath, "limit: MP a number at most V")->type_name("V");
    app.add_flag("--require-valid", given.requireValid, "limit: VALID a number other than 0");
    app.add_flag("--require-pilot", given.requirePilot, "limit: PILOT a number other than 0");
    app.add_flag("--require-stereo", given.requireStereo, "limit: STEREO a number other than 0");
    app.add_option("--freq", freqText, "limit: FREQ within the tolerance of MHZ, or one each for channels 1 to 4")
        ->type_name("MHZ[,MHZ,MHZ,MHZ]");
    std::optional<double> tolerance;
    app.add_option("--freq-tolerance", tolerance, "tolerance of --freq in MHz (default 0.05)")
        ->type_name("MHZ")
        ->check(CLI::NonNegativeNumber);
    app.add_option("--limits", limitsPath,
                   "JSON file with the limits above by name, each a value or a list of four (one per "
                   "channel); options on the command line win")
        ->type_name("FILE");

    app.add_option("--csv", o.csvPath, "write one row per quality report per channel to FILE (- standard output)")
        ->type_name("FILE");
    app.add_option("--jsonl", o.jsonlPath, "the same rows as JSON Lines")->type_name("FILE");
    app.add_option("--report", o.reportPath, "write an HTML report to FILE")->type_name("FILE");
    app.add_flag("--quiet", o.quiet, "print the verdicts only");

    const auto fail = [&result](std::string message) {
        result.kind = ParsedCommandLine::Kind::Error;
        result.text = std::move(message);
        return result;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        result.kind = ParsedCommandLine::Kind::Help;
        result.text = app.help();
        return result;
    } catch (const CLI::ParseError& error) {
        return fail(error.what());
    }

    if (std::string error = CheckUnits(addresses, o.units); !error.empty()) {
        return fail(error);
    }
    if (!limitsPath.empty()) {
        if (std::string error = ReadLimitsFile(limitsPath, o.limits); !error.empty()) {
            return fail(error);
        }
    }
    if (!freqText.empty()) {
        if (std::string error = ApplyFrequencies(freqText, o.limits); !error.empty()) {
            return fail(error);
        }
    }
    for (ChannelLimits& channel : o.limits.channels) {
        channel.minRssi = given.minRssi ? given.minRssi : channel.minRssi;
        channel.minSnr = given.minSnr ? given.minSnr : channel.minSnr;
        channel.maxMultipath = given.maxMultipath ? given.maxMultipath : channel.maxMultipath;
        channel.requireValid = channel.requireValid || given.requireValid;
        channel.requirePilot = channel.requirePilot || given.requirePilot;
        channel.requireStereo = channel.requireStereo || given.requireStereo;
        channel.freqTolerance = tolerance.value_or(channel.freqTolerance);
    }
    if (o.csvPath == "-" && o.jsonlPath == "-") {
        return fail("--csv and --jsonl cannot both write to standard output");
    }
    return result;
}

}  // namespace qm462::watch
