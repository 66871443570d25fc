// Reading exactly n bytes of a file at an offset, whatever pieces the
// kernel hands them over in.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace mortix_tool {

// False with errno set when they cannot all be read (EIO at the end of
// the file).
inline bool pread_all(int fd, void *buf, size_t n, uint64_t at)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, static_cast<char *>(buf) + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r == 0)
                errno = EIO;
            return false;
        }
        got += static_cast<size_t>(r);
    }
    return true;
}

} // namespace mortix_tool
