// The small-tmpfs fixture: it has the size asked for, fills up with
// ENOSPC, frees again, turns read-only, and stays private to the child.
#include "small_fs.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "limits_test.h"

namespace {

using limits_test::run_on_small_fs;
using limits_test::ScratchDir;

// Runs each check in a forked child that has a 256 KiB tmpfs on a scratch directory. The child
// reports through the string its body returns, empty for success, and stops at the first thing
// that goes wrong. The parent then skips the test if the machine cannot make the mount, and
// otherwise expects an empty failure. System errors are put into words by errno_text, which has to
// run before another call changes errno.
std::string errno_text(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Writes chunks to path until the filesystem is full; the bytes written.
ssize_t fill(const std::string &path, int *err)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        *err = errno;
        // -1 means the file could not be opened, which keeps it apart from 0, a file that was
        // created but took no data.
        return -1;
    }
    const std::string chunk(4096, 'f');
    ssize_t total = 0;
    *err = 0;
    // At most 1024 chunks, 4 MiB in all, so the loop ends even on a filesystem that does not fill;
    // *err is then still 0.
    for (int i = 0; i < 1024; i++) {
        const ssize_t n = write(fd, chunk.data(), chunk.size());
        if (n < 0) {
            *err = errno;
            break;
        }
        // A write may take only part of a chunk, so the count returned is added and the next write
        // reports the error.
        total += n;
    }
    close(fd);
    return total;
}

TEST(SmallFs, FillsUpFreesAgainAndStaysPrivate)
{
    ScratchDir dir;
    const auto r = run_on_small_fs(dir.path(), "256k", [&]() -> std::string {
        struct statfs fs;
        if (statfs(dir.path().c_str(), &fs) != 0)
            return errno_text("statfs");
        if (fs.f_type != TMPFS_MAGIC)
            return "not a tmpfs";
        struct statvfs vfs;
        if (statvfs(dir.path().c_str(), &vfs) != 0)
            return errno_text("statvfs");
        // f_blocks counts in units of f_frsize, not f_bsize.
        if (static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize != 256 * 1024)
            return "size " + std::to_string(static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize);
        int err = 0;
        const ssize_t n = fill(dir / "big", &err);
        if (err != ENOSPC)
            return "filling ended with " + std::string(std::strerror(err)) + " after " + std::to_string(n);
        if (n > 256 * 1024 || n < 128 * 1024)
            return "full after " + std::to_string(n) + " bytes";
        // A full tmpfs can still create the empty file, so the result has to be 0 with ENOSPC and
        // not -1.
        if (fill(dir / "more", &err) != 0 || err != ENOSPC)
            return "a full filesystem took more";
        if (unlink((dir / "big").c_str()) != 0)
            return errno_text("unlink");
        if (fill(dir / "again", &err) < 128 * 1024)
            return "no room after freeing";
        return "";
    });
    // This comes before the check of failure, because failure also holds the reason when the mount
    // cannot be made.
    if (r.cannot)
        LIMITS_SKIP(r.failure);
    EXPECT_EQ(r.failure, "");
    // The mount was the child's alone.
    EXPECT_FALSE(limits_test::exists(dir / "again"));
}

TEST(SmallFs, ReadOnlyKeepsFilesAndRefusesWrites)
{
    ScratchDir dir;
    const auto r = run_on_small_fs(dir.path(), "256k", [&]() -> std::string {
        const int fd = open((dir / "kept").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
        if (fd < 0 || write(fd, "before", 6) != 6)
            return errno_text("write");
        // The descriptor must be closed first: a file still open for writing makes the read-only
        // remount fail with EBUSY.
        close(fd);
        const std::string why = limits_test::make_read_only(dir.path());
        if (!why.empty())
            return why;
        // errno is looked at only if open failed, since a successful call does not set it.
        if (open((dir / "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640) >= 0 || errno != EROFS)
            return "created a file on a read-only mount";
        if (unlink((dir / "kept").c_str()) == 0 || errno != EROFS)
            return "removed a file on a read-only mount";
        if (limits_test::read_file(dir / "kept") != "before")
            return "lost a file";
        return "";
    });
    if (r.cannot)
        LIMITS_SKIP(r.failure);
    EXPECT_EQ(r.failure, "");
}

} // namespace
