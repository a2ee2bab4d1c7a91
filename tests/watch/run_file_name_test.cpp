// The names of a run's own files: sorted by start, whose run it is, and
// valid on Windows as on POSIX whatever the station is called.

#include <gtest/gtest.h>

#include <chrono>

#include "watch/run_file_name.hpp"

namespace qm462::watch {
namespace {

using namespace std::chrono;

TEST(RunFileName, StemNamesStartStationAddressAndRunIdPrefix)
{
    results::RunStart start;
    start.runId = "0f8e12ab-4c3d-4e5f-8a6b-7c8d9e0f1a2b";
    start.station = "bench-3";
    start.unitAddress = "127.0.0.2";
    start.started = sys_days{2026y / 12 / 16} + 8h + 5s + 999ms;
    EXPECT_EQ(RunFileStem(start), "20261216T080005Z_bench-3_127.0.0.2_0f8e12ab");
}

TEST(RunFileName, StationTextIsMadeSafeForEveryFileSystem)
{
    const std::pair<std::string, std::string> cases[] = {
        {"bench 3.a_b", "bench 3.a_b"},         // printable ASCII stays
        {"line:1/bench\\2", "line-1-bench-2"},  // separators and Windows' drive colon
        {"a<b>c\"d|e?f*g", "a-b-c-d-e-f-g"},    // the rest Windows forbids
        {"tab\there\x7f", "tab-here-"},         // control characters
        {"Pr\xc3\xbc"
         "fplatz \xe2\x82\xac",
         "Pr-fplatz -"},  // one '-' per character, not per byte
    };
    for (const auto& [station, safe] : cases) {
        EXPECT_EQ(SafeNamePart(station), safe) << station;
    }
    EXPECT_EQ(SafeNamePart(std::string(300, 'x')).size(), 64u) << "a name stays short of the file systems' limits";
}

TEST(RunFileName, FolderIsATrailingSeparatorOrAFolderThatExists)
{
    EXPECT_TRUE(IsFolderPath("runs/"));
    EXPECT_TRUE(IsFolderPath("."));
    EXPECT_FALSE(IsFolderPath("runs.jsonl"));
    EXPECT_FALSE(IsFolderPath("-"));
#ifdef _WIN32
    EXPECT_TRUE(IsFolderPath("runs\\"));
#endif
}

}  // namespace
}  // namespace qm462::watch
