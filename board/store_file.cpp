/*
 * Ties a path to the device and inode that stat reports when a StoreFile is made. Check stats the
 * path again and throws StoreFileGone when the file is missing, unreadable or another file; Gone
 * turns that throw into a bool.
 */
#include "store_file.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qm462::board {
namespace {

struct stat StatOf(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        const int error = errno;
        // Only ENOENT counts as missing; any other stat failure, such as denied permission, is
        // reported as unreadable.
        throw StoreFileGone(error == ENOENT ? "the store file is missing" : "the store file cannot be read",
                            path + ": " + std::strerror(error));
    }
    return status;
}

}  // namespace

StoreFile::StoreFile(std::string path) : m_path(std::move(path))
{
    const struct stat status = StatOf(m_path);
    m_device = status.st_dev;
    m_inode = status.st_ino;
}

void StoreFile::Check() const
{
    const struct stat status = StatOf(m_path);
    if (status.st_dev != m_device || status.st_ino != m_inode) {
        throw StoreFileGone("the store file was replaced", m_path + ": another file is at the path now");
    }
}

bool StoreFile::Gone() const
{
    try {
        Check();
        return false;
    } catch (const StoreFileGone&) {
        return true;
    }
}

}  // namespace qm462::board
