// Output files: a regular file is replaced only once complete, a failed write
// names the file and the system's reason, a device is written directly.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>  // mkdtemp
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#ifdef __linux__
#include <sys/mount.h>
#endif

#include "watch/output_file.hpp"

namespace qm462::watch {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes, so the tests can compare exact content, including partial files.
std::string Content(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A folder of its own, removed at the end.
class Folder {
public:
    // Off Windows, mkdtemp replaces the XXXXXX in place, which is why it gets the string's
    // writable buffer. On Windows, the folder name is made unique by this object's address.
    Folder()
    {
#ifdef _WIN32
        m_path = fs::temp_directory_path() / ("qm462-output-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        fs::create_directory(m_path);
#else
        std::string pattern = (fs::temp_directory_path() / "qm462-output-XXXXXX").string();
        m_path = mkdtemp(pattern.data());
#endif
    }
    ~Folder()
    {
        // The error_code overload, so cleanup in the destructor never throws.
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
    }
    fs::path operator/(const char* name) const { return m_path / name; }
    const fs::path& Path() const { return m_path; }

private:
    fs::path m_path;
};

TEST(OutputFile, RegularFileIsReplacedOnlyWhenComplete)
{
    const Folder folder;
    const fs::path target = folder / "r.csv";
    std::ofstream(target) << "old";
    {
        OutputFile file;
        ASSERT_EQ(file.Open(target.string()), "");
        EXPECT_FALSE(file.IsDirect());
        // Written and flushed bytes go to the partial file; the target keeps its old content until
        // Commit.
        file.Write("new ");
        file.Flush();
        EXPECT_EQ(Content(target), "old") << "the old file stays while the run writes";
        EXPECT_EQ(Content(file.PartialPath()), "new ");
        file.Write("rows");
        // Commit puts the partial file in the target's place, so the target is replaced as a whole
        // and no .partial is left.
        file.Commit();
        EXPECT_EQ(file.Error(), "");
    }
    EXPECT_EQ(Content(target), "new rows");
    EXPECT_FALSE(fs::exists(folder / "r.csv.partial"));

    // A run that never completes its file leaves the old one and no partial file.
    {
        OutputFile file;
        ASSERT_EQ(file.Open(target.string()), "");
        file.Write("half");
        // Destroyed without Commit: the partial file is removed and the earlier content stays.
        file.Flush();
    }
    EXPECT_EQ(Content(target), "new rows");
    EXPECT_FALSE(fs::exists(folder / "r.csv.partial"));
}

#ifndef _WIN32
TEST(OutputFile, ALinkKeepsPointingAtTheNewFile)
{
    const Folder folder;
    std::ofstream(folder / "real.csv") << "old";
    fs::create_symlink(folder / "real.csv", folder / "link.csv");
    OutputFile file;
    ASSERT_EQ(file.Open((folder / "link.csv").string()), "");
    file.Write("new");
    // Committing through a link replaces the file it points at and leaves the link a link.
    file.Commit();
    EXPECT_TRUE(fs::is_symlink(folder / "link.csv"));
    EXPECT_EQ(Content(folder / "real.csv"), "new");
}
#endif

TEST(OutputFile, NewFileTakesTheNextNumberWhereTheNameIsTaken)
{
    const Folder folder;
    std::ofstream(folder / "s.csv") << "an earlier run";
    std::ofstream(folder / "s-2.csv.partial") << "a run still writing";
    OutputFile file;
    // The false argument stops this file from replacing one; here it simply holds the name s-3.csv
    // open.
    ASSERT_EQ(file.Open((folder / "s-3.csv").string(), false), "");  // the name a third writer holds
    OutputFile mine;
    // OpenNew skips every number taken by a finished file, a partial file or an open writer:
    // s.csv, s-2 and s-3, leaving s-4.
    ASSERT_EQ(mine.OpenNew(folder.Path().string(), "s", ".csv"), "");
    EXPECT_EQ(fs::path(mine.PartialPath()), folder / "s-4.csv.partial");
    mine.Write("rows");
    mine.Commit();
    EXPECT_EQ(mine.Error(), "");
    EXPECT_EQ(Content(folder / "s-4.csv"), "rows");
    EXPECT_EQ(Content(folder / "s.csv"), "an earlier run");
    EXPECT_EQ(Content(folder / "s-2.csv.partial"), "a run still writing");
    EXPECT_FALSE(fs::exists(folder / "s-4.csv.partial"));
}

TEST(OutputFile, CompleteFileNeverReplacesOneMadeDuringTheRun)
{
    const Folder folder;
    {
        OutputFile file;
        ASSERT_EQ(file.OpenNew(folder.Path().string(), "s", ".jsonl"), "");
        // Another file takes s.jsonl after OpenNew, so Commit moves to the next free number.
        // TargetPath then names s-2.jsonl.
        std::ofstream(folder / "s.jsonl") << "theirs";
        file.Write("mine");
        file.Commit();
        EXPECT_EQ(file.Error(), "");
        EXPECT_EQ(fs::path(file.TargetPath()), folder / "s-2.jsonl");
    }
    EXPECT_EQ(Content(folder / "s.jsonl"), "theirs");
    EXPECT_EQ(Content(folder / "s-2.jsonl"), "mine");

    // A named file that may not replace one: the other is kept, and so are the records.
    const fs::path named = folder / "r.csv";
    OutputFile file;
    ASSERT_EQ(file.Open(named.string(), false), "");
    std::ofstream(named) << "theirs";
    file.Write("mine");
    file.Commit();
    // Not allowed to replace, Commit keeps the other file and leaves the records in the .partial
    // file, naming both in the error.
    EXPECT_EQ(file.Error(), "cannot write " + named.string() +
                                ": another file took the name during the run; the records are kept in " +
                                named.string() + ".partial");
    EXPECT_EQ(Content(named), "theirs");
    EXPECT_EQ(Content(folder / "r.csv.partial"), "mine");
}

TEST(OutputFile, WhatCannotBeOpenedIsNamedWithTheReason)
{
    const Folder folder;
    // A directory and a path whose folder is missing both fail at Open, with the system's reason
    // text after the path.
    const std::pair<std::string, std::string> cases[] = {
        {folder.Path().string(), "cannot write " + folder.Path().string() + ": it is a directory"},
        {(folder / "missing" / "r.csv").string(),
         "cannot write " + (folder / "missing" / "r.csv").string() + ": No such file or directory"},
    };
    for (const auto& [path, error] : cases) {
        OutputFile file;
        EXPECT_EQ(file.Open(path), error);
        EXPECT_FALSE(file.IsOpen());
    }
}

TEST(OutputFile, DeviceIsWrittenDirectlyAndAFullOneFails)
{
#ifdef __linux__
    OutputFile file;
    ASSERT_EQ(file.Open("/dev/full"), "");
    EXPECT_TRUE(file.IsDirect());
    // 100000 bytes go straight to the device, and the flush reports the device's "no space"
    // failure.
    file.Write(std::string(100000, 'x'));
    file.Flush();
    EXPECT_EQ(file.Error(), "cannot write /dev/full: No space left on device");
    file.Write("more");  // after a failure, nothing more is tried
    file.Commit();
    EXPECT_EQ(file.Error(), "cannot write /dev/full: No space left on device");
#else
    GTEST_SKIP() << "/dev/full is a Linux device";
#endif
}

TEST(OutputFile, FullDiskKeepsTheOldFileAndSaysSo)
{
#ifdef __linux__
    const Folder folder;
    // Mounting needs root, so the test is skipped without it. The 64 KiB filesystem covers the
    // folder, so writes there run out of space.
    if (mount("tmpfs", folder.Path().c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a 64 KiB tmpfs on " << folder.Path() << " (" << std::strerror(errno)
                     << "): run as root to test a full disk";
    }
    struct Unmount {
        const fs::path& path;
        // MNT_DETACH unmounts even if a file is still open. The struct is declared after folder,
        // so the unmount happens before Folder removes the path.
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{folder.Path()};

    const fs::path target = folder / "records.csv";
    std::ofstream(target) << "kept";
    OutputFile file;
    ASSERT_EQ(file.Open(target.string()), "");
    const std::string row(1000, 'r');
    // Up to 200 rows of 1000 bytes, 200000 bytes in all, well past 65536. The loop stops at the
    // first error.
    for (int i = 0; i < 200 && file.Error().empty(); ++i) {
        file.Write(row);
        file.Flush();
    }
    file.Commit();
    EXPECT_EQ(file.Error(), "cannot write " + target.string() + ": No space left on device");
    EXPECT_EQ(Content(target), "kept");
    // After the failure, the partial file is removed as well, so its space is freed.
    EXPECT_FALSE(fs::exists(folder / "records.csv.partial")) << "the space goes back";
#else
    GTEST_SKIP() << "mounting a small tmpfs needs Linux";
#endif
}

}  // namespace
}  // namespace qm462::watch
