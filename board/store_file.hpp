#pragma once
// Whether an SQLite store's path still names the file a connection opened.
// An open handle keeps reading a file that was deleted or replaced (a new
// file moved to the path) for ever, so a reader compares the path's device
// and inode with those seen before it opened, and opens the path again when
// they differ. The board never makes the file.

#include <stdexcept>
#include <string>
#include <sys/types.h>

namespace qm462::board {

// The path names no file, or another file than the one open.
class StoreFileGone : public std::runtime_error {
public:
    StoreFileGone(std::string problem, const std::string& reason)
        : std::runtime_error(reason), m_problem(std::move(problem))
    {}
    // "the store file is missing", "the store file was replaced"
    const std::string& Problem() const { return m_problem; }

private:
    std::string m_problem;
};

class StoreFile {
public:
    // Notes the file at the path; call before opening it. Throws
    // StoreFileGone when there is none.
    explicit StoreFile(std::string path);
    // Throws StoreFileGone when the path no longer names the file noted.
    void Check() const;
    // Whether Check would throw.
    bool Gone() const;

private:
    std::string m_path;
    dev_t m_device;
    ino_t m_inode;
};

}  // namespace qm462::board
