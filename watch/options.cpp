/*
 * Turns qm462-watch's arguments into WatchOptions, or into help, version or one error message.
 * CLI11 collects every option as text or a flag, and each number is then read through its
 * NumberRange. Next the store options, output names, unit addresses and output paths are checked
 * and the limits file is read. Last, --freq and the command-line limits are laid over the file's
 * per-channel limits. Each check returns an empty string on success or the message to print, and
 * the first message ends the parse, so later steps never see a rejected value.
 */
#include "watch/options.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "link/tuner_link.hpp"
#include "platform/udp_socket.hpp"
#include "qm462_version.h"
#include "watch/limits_file.hpp"
#include "watch/number_range.hpp"
#include "watch/run_file_name.hpp"
#include "watch/run_recording.hpp"
#include "watch/store_recording.hpp"

namespace qm462::watch {
namespace {

namespace fs = std::filesystem;

constexpr char kDescription[] =
    "Runs the quality test of QM-462 FM tuner units without a person: polls each unit at ADDRESS (UDP port 5000) "
    "as a tuner pane of the monitor does, records every quality report, checks the limits once a channel's "
    "averaging windows are full and prints a verdict per unit: PASS, FAIL (a limit missed), INCOMPLETE (windows "
    "not full when the run ended), SILENT, PROTOCOL FAULT or UNASKED REPORTS.\n"
    "Exit status, the first that applies: 2 usage error, or the test could not start; 4 a record or the report "
    "could not be written; 3 a unit SILENT (no dev_info, fm_quality or fm_freq within --timeout, or nothing heard "
    "for that long); "
    "1 a unit FAIL, INCOMPLETE, with a protocol fault or unasked reports; 0 every unit PASS.";

// Each range feeds both its option's help text through Words() and the check in ParseCommandLine.
// The two trues make the window a whole number with its minimum included.
constexpr NumberRange kWindowRange{kMinWindow, kMaxWindow, true, true};
constexpr NumberRange kReportsRange{1, 1000000, true, true};
// With minIncluded false, a duration of 0 is refused but 0.5 is taken; the top is a week in
// seconds, 604800.
constexpr NumberRange kDurationRange{0, 7 * 24 * 3600, false};
// These are not whole numbers: --timeout 0.1 and 0.25 are valid, while 0.05 is below the minimum.
constexpr NumberRange kTimeoutRange{0.1, 3600};

// The items of a comma-separated list; an empty one (",," or a trailing comma) is kept, to be refused.
std::vector<std::string> ListItems(const std::string& text)
{
    // Starting with one item makes "" give one empty item and "98.5," give {"98.5", ""}, so the
    // count is always the number of commas plus one.
    std::vector<std::string> items(1);
    for (const char c : text) {
        if (c == ',') {
            items.emplace_back();
        } else {
            items.back() += c;
        }
    }
    return items;
}

// "98.5" or "98.5,87.5,104.3,108": one frequency for all channels or one each.
std::string ApplyFrequencies(const std::string& text, Limits& limits)
{
    const std::vector<std::string> items = ListItems(text);
    // A single empty item passes here and is refused later by ReadNumber as not a decimal number;
    // only a list reports the empty item.
    if (items.size() > 1 && std::find(items.begin(), items.end(), std::string()) != items.end()) {
        return "--freq: '" + text + "' has an empty item; give one frequency in MHz or four, comma-separated";
    }
    // Takes one item or exactly as many as there are channels; with four channels, "98.5,87.5" is
    // refused.
    if (items.size() != 1 && items.size() != limits.channels.size()) {
        return "--freq: give one frequency in MHz or four, comma-separated";
    }
    std::vector<double> values;
    for (const std::string& item : items) {
        // Each item must be more than 0 and at most kMaxFreqMhz; "98500" is above that, and its
        // message carries kFreqHint.
        const RangedNumber number = ReadNumber("--freq", item, *LimitRange(Limit::Freq), kFreqHint);
        if (!number.value) {
            return number.error;
        }
        values.push_back(*number.value);
    }
    // Nothing is written until every item has passed, so a bad item leaves the limits as they
    // were. One value is copied to every channel, and a full list goes to the channels in order.
    for (std::size_t i = 0; i < limits.channels.size(); ++i) {
        limits.channels[i].freqMhz = values[values.size() == 1 ? 0 : i];
    }
    return {};
}

std::string ReadLimitsFile(const std::string& path, Limits& limits)
{
    std::error_code error;
    // Tested before opening so that a directory gets its own message rather than whatever the open
    // or the read would report.
    if (fs::is_directory(path, error)) {
        return "--limits " + path + ": is a directory, not a file";
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return "--limits: cannot read " + path + ": " + std::strerror(errno);
    }
    std::stringstream content;
    content << file.rdbuf();
    // The JSON reader's message is prefixed with the option and path, so it reads as "--limits
    // FILE: ...".
    if (std::string message = ReadLimitsJson(content.str(), limits); !message.empty()) {
        return "--limits " + path + ": " + message;
    }
    return {};
}

// Why `address` (network byte order) cannot be a unit's, or empty.
std::string NotAUnit(const std::string& text, std::uint32_t address)
{
    unsigned char octets[4];
    std::memcpy(octets, &address, sizeof octets);
    if (octets[0] == 0) {
        return "'" + text + "' is not a unit's address: 0.x.y.z stands for this host or network";
    }
    if (octets[0] >= 224 && octets[0] <= 239) {
        return "'" + text + "' is a multicast address, not a unit's";
    }
    if (address == platform::Ipv4Address(255, 255, 255, 255)) {
        return "'" + text + "' is the broadcast address, not a unit's";
    }
    return {};
}

std::string CheckUnits(const std::vector<std::string>& texts, std::vector<UnitAddress>& units)
{
    // The count is checked before any address is parsed, so 65 addresses fail with this message
    // even if one of them is malformed.
    if (texts.size() > kMaxUnits) {
        return "at most " + std::to_string(kMaxUnits) + " unit addresses, got " + std::to_string(texts.size());
    }
    std::set<std::uint32_t> seen;
    for (const std::string& text : texts) {
        std::uint32_t address = 0;
        // The text is widened char by char to suit the wide-string parser.
        if (!platform::ParseIpv4(std::wstring(text.begin(), text.end()), address)) {
            return "'" + text + "' is not a unit's IPv4 address a.b.c.d";
        }
        if (std::string why = NotAUnit(text, address); !why.empty()) {
            return why;
        }
        // Duplicates are found by parsed value, not by text, so two spellings that parse to one
        // address are refused as well.
        if (!seen.insert(address).second) {
            return "unit address " + text + " is given twice";
        }
        units.push_back({text, address});
    }
    return {};
}

// One file by two names: the same path, or links to one file.
bool SameFile(const std::string& a, const std::string& b)
{
    std::error_code error;
    // equivalent needs both files to exist and sees hard and symbolic links to one file. For a
    // file not yet made it fails, and the paths are compared instead.
    if (fs::equivalent(a, b, error)) {
        return true;
    }
    // weakly_canonical resolves what exists and normalizes the rest, so "out.csv" and "./out.csv"
    // match before either is written. An empty result, as after an error, never counts as a match.
    const fs::path left = fs::weakly_canonical(fs::absolute(a, error), error);
    const fs::path right = fs::weakly_canonical(fs::absolute(b, error), error);
    return !left.empty() && left == right;
}

// A named output's file that is there: replaced only when told to. A folder
// gets new files, and a device, a pipe or standard output is not a record.
std::string Replaces(const std::string& option, const std::string& path, bool replace)
{
    std::error_code error;
    // Only an existing regular file is refused. A missing name, a device or pipe, "-" and a folder
    // (which gets new files) all pass, as does anything with --replace.
    if (replace || path == "-" || IsFolderPath(path) || !fs::is_regular_file(path, error)) {
        return {};
    }
    return option + " " + path + " exists: write each run to a folder (" + option +
           " DIR/) or give --replace to "
           "replace it";
}

// Every output on a path of its own, none on the limits file, at most one on
// standard output, none over a file without --replace.
std::string CheckPaths(const std::vector<std::pair<std::string, std::string>>& outputs, const std::string& limits,
                       bool replace)
{
    // Each pair of outputs is compared once, with j after i, and each output is then checked
    // against --replace. An empty path is an output not asked for.
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const auto& [option, path] = outputs[i];
        if (path.empty()) {
            continue;
        }
        const bool folder = IsFolderPath(path);
        // Only a named file can overwrite the limits file, so standard output and folders are not
        // compared with it.
        if (path != "-" && !folder && !limits.empty() && SameFile(path, limits)) {
            return option + " " + path + " would overwrite the limits file";
        }
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            const auto& [other, otherPath] = outputs[j];
            if (otherPath.empty()) {
                continue;
            }
            if (path == "-" && otherPath == "-") {
                return option + " and " + other + " cannot both write to standard output";
            }
            // Two folders may be one: their files' extensions differ.
            if (path != "-" && otherPath != "-" && !(folder && IsFolderPath(otherPath)) && SameFile(path, otherPath)) {
                return option + " and " + other + " cannot both write to " + path;
            }
        }
        if (std::string refused = Replaces(option, path, replace); !refused.empty()) {
            return refused;
        }
    }
    return {};
}

std::string ReadStoreOptions(const CLI::App& app, const std::string& samplesText, StoreOptions& store)
{
    // Checked first, so a build without a store reports that rather than some lesser mistake in
    // the store options.
    if ((app.count("--store") > 0 || app.count("--outbox") > 0) && !StoreBuilt()) {
        return "--store: this build of qm462-watch has no results store; write the runs with --jsonl FILE and "
               "bring them in with qm462-results import";
    }
    for (const char* name : {"--store", "--outbox", "--station"}) {
        // A given empty value is refused here instead of meaning "no store", which an empty target
        // means elsewhere.
        if (app.count(name) > 0 && app.get_option(name)->as<std::string>().empty()) {
            return std::string(name) + ": empty";
        }
    }
    // An empty target here means --store was not given at all, since a given empty one was refused
    // above.
    if (app.count("--outbox") > 0 && store.target.empty()) {
        return "--outbox needs --store";
    }
    if (app.count("--store-samples") > 0) {
        // ParseSamplePolicy gives nothing for text other than all, failed or none; without the
        // option, the default All stays.
        const auto policy = results::ParseSamplePolicy(samplesText);
        if (!policy) {
            return "--store-samples: '" + samplesText + "' is not all, failed or none";
        }
        store.samples = *policy;
    }
    // The host name is filled in before the check, so it passes the same CheckText as a station
    // given on the command line.
    if (store.station.empty()) {
        store.station = HostName();
    }
    for (const auto& [name, text] : {std::pair{"--station", &store.station}, {"--operator", &store.operatorName}}) {
        try {
            // CheckText reports by throwing invalid_argument, and its what() becomes the message.
            results::CheckText(name, *text);
        } catch (const std::invalid_argument& error) {
            return error.what();
        }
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
    app.set_version_flag("--version", std::string("qm462-watch ") + QM462_VERSION_TEXT, "print the version");

    // Numbers are taken as text and read below: decimal only, each in its range.
    std::string windowText, reportsText, durationText, timeoutText;
    std::vector<std::string> addresses;
    // type_name("") drops the type from the usage line, and required() makes a run with no address
    // a parse error.
    app.add_option("ADDRESS", addresses, "IPv4 address of a unit, 1 to " + std::to_string(kMaxUnits) + " of them")
        ->type_name("")
        ->required();
    app.add_option("--window", windowText,
                   "averaging window in quality reports, " + kWindowRange.Words() + " (default " +
                       std::to_string(o.window) + ")")
        ->type_name("N");
    auto* reports = app.add_option("--reports", reportsText,
                                   "stop after N quality reports from every unit, " + kReportsRange.Words())
                        ->type_name("N");
    auto* duration =
        app.add_option("--duration", durationText, "stop after SECONDS, " + kDurationRange.Words() + " (a week)")
            ->type_name("SECONDS");
    auto* follow = app.add_flag("--follow", o.follow, "run until Ctrl+C");
    // Giving --follow together with --reports or --duration becomes a CLI11 parse error, so
    // --follow is never combined with a count or time limit.
    follow->excludes(reports)->excludes(duration);
    app.add_option("--timeout", timeoutText,
                   "a unit with no dev_info after SECONDS, or that sends nothing for that long, is SILENT; " +
                       kTimeoutRange.Words() + " (default " + NumberText(o.timeoutSeconds) + ")")
        ->type_name("SECONDS");

    std::string minRssiText, minSnrText, maxMultipathText, toleranceText;
    // given holds the command-line limits apart from the file's, so they can be laid over each
    // channel once the file is read.
    ChannelLimits given;
    std::string freqText;
    std::string limitsPath;
    // Each numeric limit's help shows the range from LimitRange, the same range its value is
    // checked against.
    const auto limitHelp = [](const char* what, Limit limit) {
        return std::string("limit: ") + what + ", " + LimitRange(limit)->Words();
    };
    app.add_option("--min-rssi", minRssiText, limitHelp("RSSI mean at least V", Limit::MinRssi))->type_name("V");
    app.add_option("--min-snr", minSnrText, limitHelp("SNR mean at least V", Limit::MinSnr))->type_name("V");
    app.add_option("--max-multipath", maxMultipathText, limitHelp("MP a number at most V", Limit::MaxMultipath))
        ->type_name("V");
    app.add_flag("--require-valid", given.requireValid, "limit: VALID a number other than 0");
    app.add_flag("--require-pilot", given.requirePilot, "limit: PILOT a number other than 0");
    app.add_flag("--require-stereo", given.requireStereo, "limit: STEREO a number other than 0");
    app.add_option("--freq", freqText,
                   "limit: FREQ within the tolerance of MHZ, or one each for channels 1 to 4; " +
                       LimitRange(Limit::Freq)->Words() + " MHz")
        ->type_name("MHZ[,MHZ,MHZ,MHZ]");
    app.add_option("--freq-tolerance", toleranceText,
                   "tolerance of --freq in MHz, " + kFreqToleranceRange.Words() + " (default " +
                       NumberText(kDefaultFreqTolerance) + ")")
        ->type_name("MHZ");
    app.add_option("--limits", limitsPath,
                   "JSON file with the limits above by name, each a value or a list of four (one per "
                   "channel); options on the command line win")
        ->type_name("FILE");

    app.add_option("--csv", o.csvPath,
                   "write one row per quality report per channel to FILE (- standard output), or a file per "
                   "unit's run into the folder DIR/")
        ->type_name("FILE|DIR/");
    app.add_option("--jsonl", o.jsonlPath,
                   "write each unit's run as the JSON Lines run record that qm462-results import reads, to FILE "
                   "(- standard output) or a file per run into DIR/")
        ->type_name("FILE|DIR/");
    app.add_option("--report", o.reportPath,
                   "write an HTML report to FILE, or a report per unit's run into the folder DIR/")
        ->type_name("FILE|DIR/");
    app.add_flag("--replace", o.replace, "let a named --csv, --jsonl or --report FILE replace the file there");
    app.add_option("--store", o.store.target,
                   "keep each unit's run in a results store: an SQLite FILE (made if missing) or a "
                   "postgresql:// URL")
        ->type_name("FILE|URL");
    app.add_option("--outbox", o.store.outbox,
                   "keep what the store could not take in DIR until it is back (default: FILE.outbox, or the "
                   "user's data folder for a URL)")
        ->type_name("DIR");
    std::string samplesText;
    app.add_option("--store-samples", samplesText, "whose samples the store keeps: all, failed or none (default all)")
        ->type_name("WHICH");
    app.add_option("--station", o.store.station, "the station's name in the store and --jsonl (default: host name)")
        ->type_name("NAME");
    app.add_option("--operator", o.store.operatorName, "the operator's name in the store and --jsonl")
        ->type_name("NAME");
    app.add_flag("--quiet", o.quiet, "print the verdicts only");

    // Sets the error on result and returns a copy, so every check below can end the parse with
    // return fail(...).
    const auto fail = [&result](std::string message) {
        result.kind = ParsedCommandLine::Kind::Error;
        result.text = std::move(message);
        return result;
    };
    // CLI11 reports --help and --version as exceptions from parse that derive from ParseError, so
    // they must be caught before it.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        result.kind = ParsedCommandLine::Kind::Help;
        result.text = app.help();
        return result;
    } catch (const CLI::CallForVersion& version) {
        result.kind = ParsedCommandLine::Kind::Version;
        // The version text has no newline, so one is added for main's fputs.
        result.text = version.what() + std::string("\n");
        return result;
    } catch (const CLI::ParseError& error) {
        return fail(error.what());
    }

    // Each number given: its text, its range, where it goes.
    const auto read = [&app](const char* name, const std::string& text, const NumberRange& range,
                             std::string_view hint = {}) -> RangedNumber {
        // An option not given yields neither a value nor an error, so its default stays. Given
        // text that is not decimal or is out of range yields only an error.
        return app.count(name) == 0 ? RangedNumber{} : ReadNumber(name, text, range, hint);
    };
    const RangedNumber window = read("--window", windowText, kWindowRange);
    const RangedNumber reportCount = read("--reports", reportsText, kReportsRange);
    const RangedNumber seconds = read("--duration", durationText, kDurationRange);
    const RangedNumber timeout = read("--timeout", timeoutText, kTimeoutRange);
    const RangedNumber minRssi = read("--min-rssi", minRssiText, *LimitRange(Limit::MinRssi));
    const RangedNumber minSnr = read("--min-snr", minSnrText, *LimitRange(Limit::MinSnr));
    const RangedNumber maxMultipath = read("--max-multipath", maxMultipathText, *LimitRange(Limit::MaxMultipath));
    const RangedNumber tolerance = read("--freq-tolerance", toleranceText, kFreqToleranceRange);
    // The first error in this order is the one reported, even when several options are bad.
    for (const RangedNumber* number :
         {&window, &reportCount, &seconds, &timeout, &minRssi, &minSnr, &maxMultipath, &tolerance}) {
        if (!number->error.empty()) {
            return fail(number->error);
        }
    }
    // These ranges are whole numbers, so the casts drop no fraction.
    o.window = window.value ? static_cast<int>(*window.value) : o.window;
    if (reportCount.value) {
        o.reports = static_cast<int>(*reportCount.value);
    }
    // Stays empty when --duration is absent, clearing nothing else.
    o.durationSeconds = seconds.value;
    o.timeoutSeconds = timeout.value.value_or(o.timeoutSeconds);
    given.minRssi = minRssi.value;
    given.minSnr = minSnr.value;
    given.maxMultipath = maxMultipath.value;

    if (std::string error = ReadStoreOptions(app, samplesText, o.store); !error.empty()) {
        return fail(error);
    }
    // A given empty name would otherwise read as no output or no limits file, since an empty path
    // means none below.
    for (const char* name : {"--csv", "--jsonl", "--report", "--limits"}) {
        if (app.count(name) > 0 && app.get_option(name)->as<std::string>().empty()) {
            return fail(std::string(name) + ": the file name is empty");
        }
    }
    if (std::string error = CheckUnits(addresses, o.units); !error.empty()) {
        return fail(error);
    }
    // Paths are checked before the limits file is read, so an output named as the limits file is
    // refused before anything is loaded.
    if (std::string error = CheckPaths({{"--csv", o.csvPath}, {"--jsonl", o.jsonlPath}, {"--report", o.reportPath}},
                                       limitsPath, o.replace);
        !error.empty()) {
        return fail(error);
    }
    if (!limitsPath.empty()) {
        if (std::string error = ReadLimitsFile(limitsPath, o.limits); !error.empty()) {
            return fail(error);
        }
    }
    // Applied after the file, so --freq replaces the file's frequencies on every channel.
    if (app.count("--freq") > 0) {
        if (std::string error = ApplyFrequencies(freqText, o.limits); !error.empty()) {
            return fail(error);
        }
    }
    // Command-line limits win. A numeric one, when given, replaces the file's on every channel,
    // while a flag can only add a requirement and never clears one the file set.
    for (ChannelLimits& channel : o.limits.channels) {
        channel.minRssi = given.minRssi ? given.minRssi : channel.minRssi;
        channel.minSnr = given.minSnr ? given.minSnr : channel.minSnr;
        channel.maxMultipath = given.maxMultipath ? given.maxMultipath : channel.maxMultipath;
        channel.requireValid = channel.requireValid || given.requireValid;
        channel.requirePilot = channel.requirePilot || given.requirePilot;
        channel.requireStereo = channel.requireStereo || given.requireStereo;
        // --freq-tolerance likewise overrides each channel's tolerance, whatever it held from the
        // file or the default.
        channel.freqTolerance = tolerance.value.value_or(channel.freqTolerance);
    }
    return result;
}

}  // namespace qm462::watch
