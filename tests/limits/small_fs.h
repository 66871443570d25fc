// A small tmpfs in a private mount namespace, for tests of a spool that
// fills up or turns read-only.  Only a forked child enters it (see
// run_on_small_fs), so the test process and the machine see no mount.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "child.h"

namespace limits_test {

namespace detail {

inline bool write_proc(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

} // namespace detail

// Prefix of a child's report that means the machine cannot do it.
constexpr const char *kCannot = "cannot: ";

// A tmpfs of size on dir, in a mount namespace the caller already has to
// itself (one whose mounts are private).  Returns "" or kCannot plus why.
inline std::string mount_small_fs(const std::string &dir, const char *size = "256k")
{
    const std::string opts = std::string("size=") + size + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0)
        return std::string(kCannot) + "cannot mount a tmpfs: " + std::strerror(errno);
    return "";
}

// In the calling (single-threaded, forked) process: a private mount
// namespace, as root directly, else inside a new user namespace that maps
// the caller to root; then a tmpfs of size (like "256k") on dir.
// Returns "" or kCannot plus why.
inline std::string enter_small_fs(const std::string &dir, const char *size = "256k")
{
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (uid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            return std::string(kCannot) + "no mount namespace: " + std::strerror(errno);
    } else {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return std::string(kCannot) + "no user and mount namespace: " + std::strerror(errno);
        if (!detail::write_proc("/proc/self/setgroups", "deny") ||
            !detail::write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !detail::write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return std::string(kCannot) + "cannot map the user: " + std::strerror(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string(kCannot) + "cannot make mounts private: " + std::strerror(errno);
    return mount_small_fs(dir, size);
}

// Turns the tmpfs on dir read-only, keeping its files.
inline std::string make_read_only(const std::string &dir)
{
    if (mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) != 0)
        return std::string("cannot remount read-only: ") + std::strerror(errno);
    return "";
}

struct SmallFsResult {
    bool cannot = false; // the machine has no way to make it: skip
    std::string failure; // what went wrong in body, or why it cannot
};

// Forks; the child enters a small tmpfs on dir and runs body, which
// returns "" on success or what failed.
inline SmallFsResult run_on_small_fs(const std::string &dir, const char *size,
                                     const std::function<std::string()> &body)
{
    const ChildResult r = run_in_child([&]() -> std::string {
        const std::string why = enter_small_fs(dir, size);
        return why.empty() ? body() : why;
    });
    SmallFsResult out;
    out.failure = r.failure;
    out.cannot = r.failure.rfind(kCannot, 0) == 0;
    return out;
}

} // namespace limits_test
