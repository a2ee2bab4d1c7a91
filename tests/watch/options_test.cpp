// The command line: what it accepts, what it refuses, and how the limits
// file and the limit options add up.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "platform/udp_socket.hpp"
#include "watch/options.hpp"

namespace qm462::watch {
namespace {

// Puts the program name first as argv[0]. The pointers point into args, which lives until
// ParseCommandLine returns.
ParsedCommandLine Parse(std::vector<std::string> args)
{
    args.insert(args.begin(), "qm462-watch");
    std::vector<const char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(arg.c_str());
    }
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// A limits file in the test's temporary folder, removed at the end.
class LimitsFile {
public:
    // A name made unique by this object's address, so two LimitsFile objects in one test do not
    // collide. The temporary stream is closed at the end of the statement, so the file is complete
    // before parsing.
    explicit LimitsFile(const std::string& json)
        : m_path(std::filesystem::temp_directory_path() /
                 ("qm462-watch-limits-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + ".json"))
    {
        std::ofstream(m_path) << json;
    }
    ~LimitsFile() { std::filesystem::remove(m_path); }
    std::string Path() const { return m_path.string(); }

private:
    std::filesystem::path m_path;
};

TEST(WatchOptions, AcceptedCommandLinesSetTheirValues)
{
    // The file gives RSSI per channel (-50 to -53), a pilot requirement for all channels and one
    // frequency for all.
    const LimitsFile file(R"({"min-rssi": [-50, -51, -52, -53], "require-pilot": true, "freq": 98.5})");
    struct Case {
        std::vector<std::string> args;
        std::function<void(const WatchOptions&)> check;
    };
    const Case cases[] =
        {
            {{"127.0.0.2"},
             [](const WatchOptions& o) {
        // With only an address, the defaults apply: a window of 10, a 5 s timeout, no report count
        // or duration, no follow or quiet, and no limit at all.
        ASSERT_EQ(o.units.size(), 1u);
        EXPECT_EQ(o.units[0].text, "127.0.0.2");
        EXPECT_EQ(o.units[0].address, platform::Ipv4Address(127, 0, 0, 2));
        EXPECT_EQ(o.window, 10);
        EXPECT_EQ(o.timeoutSeconds, 5);
        EXPECT_FALSE(o.reports || o.durationSeconds || o.follow || o.quiet);
        EXPECT_FALSE(o.limits.Any());
             }},
            {{"--window", "600", "--reports", "3", "--duration", "2.5", "--timeout", "0.5", "127.0.0.2", "127.0.0.3",
              "--quiet", "--csv", "-", "--jsonl", "r.jsonl", "--report", "r.html"},
             [](const WatchOptions& o) {
        // Addresses may come between options, and "-" is taken as the CSV path.
        EXPECT_EQ(o.units.size(), 2u);
        EXPECT_EQ(o.window, 600);
        EXPECT_EQ(o.reports, 3);
        EXPECT_EQ(o.durationSeconds, 2.5);
        EXPECT_EQ(o.timeoutSeconds, 0.5);
        EXPECT_TRUE(o.quiet);
        EXPECT_EQ(o.csvPath, "-");
        EXPECT_EQ(o.jsonlPath, "r.jsonl");
        EXPECT_EQ(o.reportPath, "r.html");
             }},
               {{"--follow", "--window=1", "127.0.0.2"},
                [](const WatchOptions& o) {
        // The "--window=1" form is accepted as well as a separate value.
        EXPECT_TRUE(o.follow);
        EXPECT_EQ(o.window, 1);
                }},
        {{"--min-rssi", "-60", "--min-snr=20.5", "--max-multipath", "3", "--require-valid", "--require-stereo",
          "--freq", "98.5,87.5,104.3,108", "--freq-tolerance", "0.1", "127.0.0.2"},
         [](const WatchOptions& o) {
        // A limit option applies to every channel. The pilot was not asked for and stays false. A
        // list of four frequencies gives one per channel, in order.
        for (const ChannelLimits& c : o.limits.channels) {
            EXPECT_EQ(c.minRssi, -60);
            EXPECT_EQ(c.minSnr, 20.5);
            EXPECT_EQ(c.maxMultipath, 3);
            EXPECT_TRUE(c.requireValid && c.requireStereo);
            EXPECT_FALSE(c.requirePilot);
            EXPECT_EQ(c.freqTolerance, 0.1);
        }
        EXPECT_EQ(o.limits.channels[0].freqMhz, 98.5);
        EXPECT_EQ(o.limits.channels[3].freqMhz, 108);
         }},
        {{"--freq", "100", "127.0.0.2"},
         [](const WatchOptions& o) {
        // One frequency serves all four channels; with no --freq-tolerance the default applies.
        for (const ChannelLimits& c : o.limits.channels) {
            EXPECT_EQ(c.freqMhz, 100);
            EXPECT_EQ(c.freqTolerance, kDefaultFreqTolerance);
        }
         }},
        // The file sets per channel; an option on the command line wins for every channel.
        {{"--limits", file.Path(), "--min-rssi", "-70", "127.0.0.2"},
         [](const WatchOptions& o) {
        // The command line's -70 replaces the file's -52 on the third channel. The file's pilot
        // requirement and frequency remain.
        EXPECT_EQ(o.limits.channels[2].minRssi, -70);
        EXPECT_TRUE(o.limits.channels[2].requirePilot);
        EXPECT_EQ(o.limits.channels[1].freqMhz, 98.5);
         }},
        {{"--limits", file.Path(), "127.0.0.2"},
         [](const WatchOptions& o) { EXPECT_EQ(o.limits.channels[2].minRssi, -52); }},
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParsedCommandLine parsed = Parse(c.args);
        // The parse must end as a run; otherwise its message is printed.
        ASSERT_EQ(parsed.kind, ParsedCommandLine::Kind::Run) << parsed.text;
        c.check(parsed.options);
    }
}

TEST(WatchOptions, BadCommandLinesAreRefusedSayingWhy)
{
    // 65 addresses, one more than the 64 the error names.
    std::vector<std::string> tooMany;
    for (int i = 1; i <= 65; ++i) {
        tooMany.push_back("127.0.1." + std::to_string(i));
    }
    // One file holds a string where a number belongs. The other is valid, and is used to check
    // that an output may not overwrite it.
    const LimitsFile badFile(R"({"min-rssi": "low"})");
    const LimitsFile limits(R"({"min-rssi": -60})");
    const std::string dir = std::filesystem::temp_directory_path().string();
    // Each command line is paired with a fragment its error must contain. The window takes only a
    // decimal whole number from 1 to 600, so "0x10" and "1e1" are refused. A frequency list must
    // have four items or one, and a trailing comma is an empty item. "r.x" and "./r.x" are seen as
    // the same file. Two outputs may not both be "-".
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "ADDRESS"},
        {{"127.0.0"}, "127.0.0"},
        {{"localhost"}, "localhost"},
        {{"0.0.0.0"}, "0.0.0.0"},
        {{"0.1.2.3"}, "0.x.y.z"},
        {{"224.0.0.1"}, "multicast"},
        {{"239.255.255.250"}, "multicast"},
        {{"255.255.255.255"}, "broadcast"},
        {{"127.0.0.2", "127.0.0.2"}, "twice"},
        {tooMany, "64"},
        {{"--window", "0", "127.0.0.2"}, "--window: 0 is out of range (a whole number, 1 to 600)"},
        {{"--window", "601", "127.0.0.2"}, "--window"},
        {{"--window", "ten", "127.0.0.2"}, "--window"},
        {{"--window", "0x10", "127.0.0.2"}, "--window: '0x10' is not a decimal whole number"},
        {{"--window", "1e1", "127.0.0.2"}, "--window"},
        {{"--reports", "0", "127.0.0.2"}, "--reports"},
        {{"--reports", "2.5", "127.0.0.2"}, "--reports"},
        {{"--reports", "1000001", "127.0.0.2"}, "--reports"},
        {{"--duration", "-1", "127.0.0.2"}, "--duration"},
        {{"--duration", "0", "127.0.0.2"}, "more than 0"},
        {{"--duration", "nan", "127.0.0.2"}, "--duration: 'nan' is not a decimal number"},
        {{"--duration", "inf", "127.0.0.2"}, "--duration"},
        {{"--timeout", "0", "127.0.0.2"}, "--timeout"},
        {{"--timeout", "nan", "127.0.0.2"}, "--timeout"},
        {{"--timeout", "1e300", "127.0.0.2"}, "--timeout"},
        {{"--timeout", "3601", "127.0.0.2"}, "0.1 to 3600"},
        {{"--timeout", "99999999999999999999999", "127.0.0.2"}, "--timeout"},
        {{"--follow", "--reports", "3", "127.0.0.2"}, "--follow"},
        {{"--min-rssi", "strong", "127.0.0.2"}, "--min-rssi"},
        {{"--min-rssi", "nan", "127.0.0.2"}, "--min-rssi"},
        {{"--min-rssi", "-inf", "127.0.0.2"}, "--min-rssi"},
        {{"--min-snr", "inf", "127.0.0.2"}, "--min-snr"},
        {{"--min-snr", "1001", "127.0.0.2"}, "--min-snr"},
        {{"--max-multipath", "NaN", "127.0.0.2"}, "--max-multipath"},
        {{"--freq", "98.5,87.5", "127.0.0.2"}, "--freq"},
        {{"--freq", "98.5x", "127.0.0.2"}, "--freq"},
        {{"--freq", "nan", "127.0.0.2"}, "--freq"},
        {{"--freq", "98.5,", "127.0.0.2"}, "empty item"},
        {{"--freq", "98.5,87.5,104.3,108,", "127.0.0.2"}, "empty item"},
        {{"--freq", "", "127.0.0.2"}, "--freq"},
        {{"--freq", "0", "127.0.0.2"}, "--freq"},
        {{"--freq", "98500", "127.0.0.2"}, "give MHz"},
        {{"--freq-tolerance", "-1", "127.0.0.2"}, "--freq-tolerance"},
        {{"--freq-tolerance", "inf", "127.0.0.2"}, "--freq-tolerance"},
        {{"--limits", "/nonexistent/limits.json", "127.0.0.2"}, "/nonexistent/limits.json"},
        {{"--limits", badFile.Path(), "127.0.0.2"}, "min-rssi"},
        {{"--limits", dir, "127.0.0.2"}, "is a directory"},
        {{"--limits", "", "127.0.0.2"}, "--limits: the file name is empty"},
        {{"--csv", "", "127.0.0.2"}, "--csv: the file name is empty"},
        {{"--report", "", "127.0.0.2"}, "--report"},
        {{"--csv", "-", "--jsonl", "-", "127.0.0.2"}, "standard output"},
        {{"--csv", "-", "--report", "-", "127.0.0.2"}, "standard output"},
        {{"--csv", "r.x", "--jsonl", "./r.x", "127.0.0.2"}, "--csv and --jsonl cannot both write to r.x"},
        {{"--csv", "r.x", "--report", "r.x", "127.0.0.2"}, "--csv and --report"},
        {{"--limits", limits.Path(), "--csv", limits.Path(), "127.0.0.2"}, "would overwrite the limits file"},
        {{"--bogus", "127.0.0.2"}, "--bogus"},
    };
    // Every case must be refused, with text containing its fragment.
    for (const auto& [args, named] : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ParsedCommandLine parsed = Parse(args);
        ASSERT_EQ(parsed.kind, ParsedCommandLine::Kind::Error);
        EXPECT_NE(parsed.text.find(named), std::string::npos) << parsed.text;
    }
}

TEST(WatchOptions, AnExistingFileIsReplacedOnlyWithReplace)
{
    const LimitsFile existing("{}");  // any file that is there
    const std::string file = existing.Path();
    const std::string dir = std::filesystem::temp_directory_path().string();
    // A path in the temporary folder expected not to exist, so writing there needs no --replace.
    const std::string missing = (std::filesystem::temp_directory_path() / "qm462-no-such-records.csv").string();
    struct Case {
        std::vector<std::string> args;
        std::string refusal;  // empty: taken
    };
    // A refusal is checked as a prefix of the error with rfind(…, 0). An existing file is refused
    // unless --replace is given. A missing file, "-", and folders with or without a trailing slash
    // are taken, even a folder that does not exist yet.
    std::vector<Case> cases = {
        {{"--csv", file, "127.0.0.2"},
         "--csv " + file + " exists: write each run to a folder (--csv DIR/) or give --replace to replace it"},
        {{"--jsonl", file, "127.0.0.2"}, "--jsonl " + file + " exists: write each run to a folder (--jsonl DIR/)"},
        {{"--report", file, "127.0.0.2"}, "--report " + file + " exists"},
        {{"--replace", "--csv", file, "127.0.0.2"}, ""},
        {{"--csv", missing, "127.0.0.2"}, ""},
        {{"--csv", "-", "127.0.0.2"}, ""},
        // A folder gets new files, the same folder for all three too.
        {{"--csv", dir, "--jsonl", dir, "--report", dir + "/", "127.0.0.2"}, ""},
        {{"--jsonl", dir + "/not-yet/", "127.0.0.2"}, ""},
    };
#ifndef _WIN32
    // /dev/null and a named pipe exist, yet they are taken without --replace.
    cases.push_back({{"--csv", "/dev/null", "127.0.0.2"}, ""});
    const std::string pipe = file + ".pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    cases.push_back({{"--report", pipe, "127.0.0.2"}, ""});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ParsedCommandLine parsed = Parse(c.args);
        if (c.refusal.empty()) {
            EXPECT_EQ(parsed.kind, ParsedCommandLine::Kind::Run) << parsed.text;
        } else {
            ASSERT_EQ(parsed.kind, ParsedCommandLine::Kind::Error);
            EXPECT_EQ(parsed.text.rfind(c.refusal, 0), 0u) << parsed.text;
        }
    }
#ifndef _WIN32
    // The pipe is not owned by a LimitsFile, so it is removed here.
    std::filesystem::remove(pipe);
#endif
}

TEST(WatchOptions, NumbersAtTheEdgesOfTheirRangesAreTaken)
{
    // Each value sits at an edge of its range. "+600" takes a leading plus, ".5" is read as 0.5,
    // -1000 is the lowest RSSI, 200 is the highest frequency in MHz, and 1000000 the most reports.
    const ParsedCommandLine parsed = Parse(
        {"--window", "+600", "--reports", "1000000", "--timeout", "3600", "--duration", "604800", "--min-rssi", "-1000",
         "--min-snr", ".5", "--max-multipath", "1000", "--freq", "200", "--freq-tolerance", "10", "1.2.3.4"});
    ASSERT_EQ(parsed.kind, ParsedCommandLine::Kind::Run) << parsed.text;
    const WatchOptions& o = parsed.options;
    EXPECT_EQ(o.window, 600);
    EXPECT_EQ(o.reports, 1000000);
    EXPECT_EQ(o.timeoutSeconds, 3600);
    EXPECT_EQ(o.durationSeconds, 604800);
    // The options apply to every channel, so checking the fourth one covers them.
    EXPECT_EQ(o.limits.channels[3].minRssi, -1000);
    EXPECT_EQ(o.limits.channels[3].minSnr, 0.5);
    EXPECT_EQ(o.limits.channels[3].freqMhz, 200);
    EXPECT_EQ(o.limits.channels[3].freqTolerance, 10);
}

TEST(WatchOptions, VersionIsOneLine)
{
    const ParsedCommandLine parsed = Parse({"--version"});
    ASSERT_EQ(parsed.kind, ParsedCommandLine::Kind::Version);
    EXPECT_EQ(parsed.text.rfind("qm462-watch 1.", 0), 0u) << parsed.text;
    // Exactly one newline, and it is the last character.
    EXPECT_EQ(parsed.text.find('\n'), parsed.text.size() - 1) << parsed.text;
}

TEST(WatchOptions, HelpNamesEveryOptionAndTheExitStatuses)
{
    const ParsedCommandLine parsed = Parse({"--help"});
    ASSERT_EQ(parsed.kind, ParsedCommandLine::Kind::Help);
    // The help must name every option, the exit statuses and the ranges in the words the errors
    // use.
    for (const char* word : {"--window",
                             "--reports",
                             "--duration",
                             "--follow",
                             "--timeout",
                             "--min-rssi",
                             "--min-snr",
                             "--max-multipath",
                             "--require-valid",
                             "--require-pilot",
                             "--require-stereo",
                             "--freq",
                             "--freq-tolerance",
                             "--limits",
                             "--csv",
                             "--jsonl",
                             "--report",
                             "--replace",
                             "JSON Lines run record that qm462-results import reads",
                             "--quiet",
                             "--version",
                             "Exit status",
                             "1 to 600",
                             "0.1 to 3600",
                             "more than 0 up to 200",
                             "SILENT",
                             "INCOMPLETE"}) {
        EXPECT_NE(parsed.text.find(word), std::string::npos) << word;
    }
    // Ranges in words, not the limits of a double.
    EXPECT_EQ(parsed.text.find("179769"), std::string::npos) << parsed.text;
    // "0.000000" is what fixed six-place formatting prints for a tiny double.
    EXPECT_EQ(parsed.text.find("0.000000"), std::string::npos) << parsed.text;
}

}  // namespace
}  // namespace qm462::watch
