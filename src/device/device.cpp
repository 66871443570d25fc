// Device open and the release request.  errno is left as the C library
// set it: nothing here writes or reads it.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mortix.h"
#include "store/detach.h"

namespace {

// The request code declares a block of _IOC_SIZE bytes, and a driver (or
// a FUSE device, which must) copies that many from our pointer whatever the
// count says.  Every block is at least that large, zero past the pids, so
// the copy never reads past it.  The stack block holds that many words;
// larger records take a heap block, which is larger than the declared size
// anyway.
constexpr size_t kDeclaredBytes = _IOC_SIZE(MORTIX_IOCTL_DROP);
constexpr size_t kStackWords = (kDeclaredBytes + sizeof(uint32_t) - 1) / sizeof(uint32_t);
constexpr uint32_t kStackPids = kStackWords - 1;
static_assert(kDeclaredBytes == 3410, "release request code declares 3410 bytes");

static_assert(sizeof(mortix_drop_req_t) == sizeof(uint32_t), "request: count, then pids");
static_assert(offsetof(mortix_entry_t, pid_array) >= sizeof(uint32_t),
              "a record has a word in front of its pids");

int send_drop(int fd, void *req)
{
    return ioctl(fd, MORTIX_IOCTL_DROP, req);
}

// Release of a large record when no heap block could be had.  The record
// leaves the store first, as on every path; its messages are freed, and
// the request is laid out inside the record's own block: the count goes
// into the word right before pid_array (the tail of first_payload, no
// longer needed), so the pids already stand where the request wants them.
// The block itself is freed once the driver has the request.
int drop_in_place(int fd, mortix_entry_t *entry, uint32_t count)
{
    if (!mortix::detach_entry(database, entry))
        return -1;
    unsigned char *req = reinterpret_cast<unsigned char *>(entry) +
                         offsetof(mortix_entry_t, pid_array) - sizeof(uint32_t);
    std::memcpy(req, &count, sizeof count);
    const int rc = send_drop(fd, req);
    std::free(entry);
    return rc;
}

} // namespace

extern "C" {

int mortix_open(int unit)
{
    // Room for every int: "/dev/mortix-2147483648" and its zero byte.
    char path[sizeof "/dev/mortix-2147483648"];
    std::snprintf(path, sizeof path, "/dev/mortix%d", unit);

    // Close-on-exec from the open itself: a fork and exec on another
    // thread must never inherit the device.  The check after it catches a
    // system that ignored the flag.
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    const int fd_flags = fcntl(fd, F_GETFD);
    if (fd_flags < 0 ||
        ((fd_flags & FD_CLOEXEC) == 0 && fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int mortix_drop(int fd, int32_t pid)
{
    uint32_t req[kStackWords] = {1, static_cast<uint32_t>(pid)};
    return send_drop(fd, req);
}

int libmortix_drop(int fd, mortix_entry_t *entry)
{
    uint32_t n = 0;
    int32_t *pids = libmortix_get_pid_array(entry, &n);

    uint32_t stack_req[kStackWords] = {};
    uint32_t *req = stack_req;
    if (n > kStackPids) {
        // n pids already fit in the record's block, so n + 1 words fit in
        // size_t.
        req = static_cast<uint32_t *>(std::malloc((static_cast<size_t>(n) + 1) * sizeof(uint32_t)));
        if (req == nullptr)
            return drop_in_place(fd, entry, n);
    }
    req[0] = n;
    if (n != 0)
        std::memcpy(&req[1], pids, static_cast<size_t>(n) * sizeof(int32_t));

    // The removal frees pids (and reads pids[0] first): the copy is done.
    libmortix_database_remove_entry(&database, pids);

    const int rc = send_drop(fd, req);
    if (req != stack_req)
        std::free(req);
    return rc;
}

} // extern "C"
