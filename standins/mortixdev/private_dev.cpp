// The private /dev: a mount namespace of our own whose /dev is a tmpfs
// with only the few real nodes a program needs bound in.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "mortixdev.h"

namespace mortixdev {
namespace {

// Swaps /dev for a small private one, in a fixed order: new namespace, propagation cut, real nodes
// opened, tmpfs mounted over them, nodes bound back, links added. enter_private_dev runs
// make_private_dev once and keeps its answer for later callers. sys_error reads errno, so it has
// to come straight after the call that failed.
std::string sys_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// A bind mount needs a target of the same kind, so dir picks between making a directory and an
// empty file. A missing node ends the setup only when it is required.
struct Node {
    const char *name;
    bool dir;
    bool required;
};

constexpr Node kNodes[] = {
    {"null", false, true},  {"zero", false, false}, {"urandom", false, false}, {"tty", false, false},
    {"fuse", false, true},  {"pts", true, false},   {"shm", true, false},
};

bool make_private_dev(std::string *why)
{
    if (unshare(CLONE_NEWNS) != 0) {
        *why = sys_error("unshare(CLONE_NEWNS)");
        return false;
    }
    // Nothing mounted from here on may reach the machine's mount table.
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *why = sys_error("making / private");
        return false;
    }

    // Keep hold of the real nodes before the tmpfs hides them.
    int fds[sizeof kNodes / sizeof kNodes[0]];
    for (size_t i = 0; i < sizeof kNodes / sizeof kNodes[0]; ++i) {
        const std::string path = std::string("/dev/") + kNodes[i].name;
        // O_PATH gets a handle on the node without opening the device behind it. An optional node
        // that is absent leaves -1, which the later loops skip.
        fds[i] = open(path.c_str(), O_PATH | O_CLOEXEC | (kNodes[i].dir ? O_DIRECTORY : 0));
        if (fds[i] < 0 && kNodes[i].required) {
            *why = sys_error(path);
            for (size_t j = 0; j < i; ++j)
                if (fds[j] >= 0)
                    close(fds[j]);
            return false;
        }
    }

    // Failures from here on clear ok instead of returning, so the descriptors are closed in one
    // place.
    bool ok = true;
    if (mount("tmpfs", "/dev", "tmpfs", MS_NOSUID, "mode=755") != 0) {
        *why = sys_error("mounting a tmpfs on /dev");
        ok = false;
    }
    for (size_t i = 0; ok && i < sizeof kNodes / sizeof kNodes[0]; ++i) {
        if (fds[i] < 0)
            continue;
        const std::string path = std::string("/dev/") + kNodes[i].name;
        // The file only has to exist as a mount point. close of a failed open's -1 fails too, so
        // made covers both calls.
        const int made = kNodes[i].dir ? mkdir(path.c_str(), 0755)
                                       : close(open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0666));
        // The /dev path now leads into the tmpfs, so the real node is reached through its
        // descriptor: with null on descriptor 5, /proc/self/fd/5 is bound onto /dev/null.
        const std::string from = "/proc/self/fd/" + std::to_string(fds[i]);
        if (made != 0 || mount(from.c_str(), path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            *why = sys_error("binding " + path);
            ok = false;
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    if (!ok)
        return false;

    // symlink does not check its target, so /dev/ptmx is made even when pts was skipped.
    const struct {
        const char *target;
        const char *link;
    } links[] = {{"/proc/self/fd", "/dev/fd"},
                 {"/proc/self/fd/0", "/dev/stdin"},
                 {"/proc/self/fd/1", "/dev/stdout"},
                 {"/proc/self/fd/2", "/dev/stderr"},
                 {"pts/ptmx", "/dev/ptmx"}};
    for (const auto &l : links) {
        if (symlink(l.target, l.link) != 0) {
            *why = sys_error(std::string("linking ") + l.link);
            return false;
        }
    }
    return true;
}

} // namespace

bool enter_private_dev(std::string *why)
{
    static std::once_flag once;
    static bool ok = false;
    static std::string reason;
    // Threads calling at the same time wait here for the first one, so ok and reason are settled
    // before they are read.
    std::call_once(once, [] { ok = make_private_dev(&reason); });
    if (!ok && why != nullptr)
        *why = reason;
    return ok;
}

} // namespace mortixdev
