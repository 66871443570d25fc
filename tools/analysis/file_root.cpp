/*
 * Turns a path into a descriptor of a regular file, either straight on the host or with the whole
 * resolution confined to a root directory. A path under a root is first probed with the kernel's
 * openat2; where that call is unavailable or not permitted, a walk in user space does the same by
 * hand. Both routes report failure through errno, which picks the caller's message at the end.
 * Whichever route gave the descriptor, its type and filesystem are checked before it is handed
 * out.
 */
#include "file_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mortix::analysis {

namespace {

constexpr int kMaxLinks = 40;

// Empty parts from a leading or doubled slash are dropped and the rest pushed in reverse:
// "/usr/lib" pushes lib, then usr, so usr is taken next.
void push_components(std::vector<std::string> &todo, const std::string &path)
{
    // todo is a stack: the next component last.
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        const size_t slash = path.find('/', at);
        const size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

int in_root_openat2(int root_fd, const std::string &path, int flags)
{
#ifdef SYS_openat2
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags) | O_CLOEXEC;
    how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
    // An empty path would fail with ENOENT, so "/" becomes ".", the root itself, which the caller
    // then refuses as not regular.
    const std::string rel = path.empty() || path[0] != '/' ? path : path.substr(1);
    return static_cast<int>(syscall(SYS_openat2, root_fd, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
#else
    (void)root_fd;
    (void)path;
    (void)flags;
    errno = ENOSYS;
    return -1;
#endif
}

} // namespace

int open_in_root_walk(int root_fd, const std::string &path)
{
    std::vector<std::string> todo;
    push_components(todo, path);
    // The open directories from the root down to the current one. A duplicate of root_fd lets
    // every entry be closed here while the caller keeps its own.
    std::vector<int> dirs{fcntl(root_fd, F_DUPFD_CLOEXEC, 0)};
    if (dirs[0] < 0)
        return -1;
    auto fail = [&dirs](int err) {
        for (const int d : dirs)
            close(d);
        errno = err;
        return -1;
    };
    int links = 0;
    while (!todo.empty()) {
        const std::string c = todo.back();
        todo.pop_back();
        if (c == ".")
            continue;
        if (c == "..") {
            // Never above the root.
            if (dirs.size() > 1) {
                close(dirs.back());
                dirs.pop_back();
            }
            continue;
        }
        // O_PATH with O_NOFOLLOW gives a descriptor of a link itself, so its type is seen before
        // anything is followed.
        const int fd = openat(dirs.back(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return fail(errno);
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            const int err = errno;
            close(fd);
            return fail(err);
        }
        if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
            close(fd);
            if (n <= 0 || ++links > kMaxLinks)
                return fail(n <= 0 ? EINVAL : ELOOP);
            const std::string t(target, static_cast<size_t>(n));
            // An absolute target starts again at dirs[0]; a relative one goes on from the
            // directory that holds the link, as the link was never pushed.
            if (t[0] == '/')
                while (dirs.size() > 1) {
                    close(dirs.back());
                    dirs.pop_back();
                }
            push_components(todo, t);
            continue;
        }
        if (todo.empty()) {
            close(fd);
            if (!S_ISREG(st.st_mode))
                return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
            // An O_PATH descriptor cannot be read from, so the name is opened again; a link put
            // there meanwhile fails on O_NOFOLLOW, and a FIFO does not block.
            const int file = openat(dirs.back(), c.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            const int err = errno;
            for (const int d : dirs)
                close(d);
            errno = err;
            return file;
        }
        if (!S_ISDIR(st.st_mode)) {
            close(fd);
            return fail(ENOTDIR);
        }
        dirs.push_back(fd);
    }
    // The components ran out without naming a file, as for "/" or "a/..", so the path is a
    // directory.
    return fail(EISDIR);
}

int open_in_root(const std::string &root, const std::string &path, std::string *problem)
{
    const std::string shown = root + path;
    int fd = -1;
    if (root.empty()) {
        fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } else {
        const int root_fd = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root_fd < 0) {
            *problem = "file not found: " + shown + " (" + std::strerror(errno) + ")";
            return -1;
        }
        // O_PATH first: nothing but a regular file is opened for reading.
        const int probe = in_root_openat2(root_fd, path, O_PATH);
        if (probe >= 0) {
            struct stat st {};
            const bool regular = fstat(probe, &st) == 0 && S_ISREG(st.st_mode);
            close(probe);
            fd = regular ? in_root_openat2(root_fd, path, O_RDONLY | O_NONBLOCK) : -1;
            if (!regular)
                errno = EINVAL;
        } else if (errno == ENOSYS || errno == EPERM) {
            fd = open_in_root_walk(root_fd, path);
        }
        // close() may change errno, which still has to choose the message below.
        const int err = errno;
        close(root_fd);
        errno = err;
    }
    if (fd < 0) {
        *problem = errno == EINVAL || errno == EISDIR ? "not an ELF file: " + shown
                                                      : "file not found: " + shown;
        return -1;
    }
    // Regular files of the kernel's own filesystems (/proc/kcore) are
    // not what a map names as a module.
    struct stat st {};
    struct statfs fs {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || fstatfs(fd, &fs) != 0 ||
        fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC) {
        close(fd);
        *problem = "not an ELF file: " + shown;
        return -1;
    }
    return fd;
}

} // namespace mortix::analysis
